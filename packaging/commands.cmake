# Every command Tandrel ships, one line each: its package entry, man page and bash completion
# follow from it (cmake/TandrelCommands.cmake). New commands join here.
tandrel_command(tandrel SUMMARY "program Zentrik IoT modules and read their event logs (the window)"
  DEPENDS libqt6sql6-sqlite libpq5 RECOMMENDS gnome-keyring libqt6sql6-psql)
tandrel_command(updater SUMMARY "program, query and boot a Zentrik module through its bootloader"
  RECOMMENDS picocom)
tandrel_command(log_util SUMMARY "read, store, decode and purge a Zentrik module's event log")
tandrel_command(ble_update SUMMARY "program the BLE adapter of a Zentrik Corvane device")
tandrel_command(tandrel-station SUMMARY "program every Zentrik unit plugged in with one job, in parallel")
tandrel_command(tandrel-auth SUMMARY "sign in to the Zentrik device-manager account"
  RECOMMENDS gnome-keyring)
tandrel_command(tandrel-history SUMMARY "list, show, import and send the programming history of units"
  DEPENDS libqt6sql6-sqlite libpq5 RECOMMENDS libqt6sql6-psql)
tandrel_command(module_sim SIM SUMMARY "a simulated Zentrik module behind a pseudo-terminal")
tandrel_command(adapter_sim SIM SUMMARY "a simulated Corvane BLE adapter behind a pseudo-terminal")
