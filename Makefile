# Entry points. `make test` does everything on a fresh Debian 12 machine: packages, build, tests.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps docs build run demo demo-station run-updater test test-asan test-tsan test-unprivileged package test-package fuzz fuzz-smoke bench windows test-windows windows-window clean

all: build

deps:
	scripts/install-deps

build/build.ninja:
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: deps build/build.ninja
	cmake --build build -j $(JOBS)

# The desktop application; says so at once when there is no display to show it on.
run:
	@scripts/run-app --check
	$(MAKE) build
	scripts/run-app

# The desktop application with simulated devices plugged in (a kit with a sample log, a Corvane).
demo:
	@scripts/run-app --check
	$(MAKE) build
	scripts/demo

# The Station tab programming eight simulated units at once (kits and Corvanes, one with a fault).
demo-station:
	@scripts/run-app --check
	$(MAKE) build
	scripts/demo-station

# The command-line updater; ARGS are its options (default: list the serial ports).
ARGS ?= -k
run-updater: build
	build/tools/updater/updater $(ARGS)

test: build
	cd build && ctest -j $(JOBS) --output-on-failure --timeout 600

build-asan/build.ninja:
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTANDREL_SANITIZE=ON -DTANDREL_BENCH=OFF

test-asan: deps build-asan/build.ninja
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		LSAN_OPTIONS=suppressions=$(CURDIR)/cmake/lsan.supp:print_suppressions=0 \
		ctest -j $(JOBS) --output-on-failure --timeout 900

# The threaded suites under ThreadSanitizer: the serial port closed from another thread, every
# cancellable wait of the bootloader client, the link protocol's event loop. The window's workers
# are left out: Debian's Qt is not built for TSan, so its own locking shows as races.
# TSAN_TARGETS / TSAN_TESTS (a ctest regex) choose others.
TSAN_TARGETS ?= device_foundation_tests device_bootloader_tests velqa_async_tests module_sim
TSAN_TESTS ?= ^(SysfsPortLister|VirtualPortLister|PortListing|HotPlug|SerialPort|Capture|Bootloader|Relay|LogDump|LogPurge|Xmodem|CancelWait|Waits/Cancel|Cases/XmodemFaults|VelqaAsyncEndpoint|VelqaAsyncEndToEnd)\.
build-tsan/build.ninja:
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTANDREL_SANITIZE=thread -DTANDREL_BENCH=OFF

test-tsan: deps build-tsan/build.ninja
	cmake --build build-tsan -j $(JOBS) --target $(TSAN_TARGETS)
	cd build-tsan && TSAN_OPTIONS="second_deadlock_stack=1 halt_on_error=1 suppressions=$(CURDIR)/cmake/tsan.supp" \
		ctest -j $(JOBS) --output-on-failure --timeout 900 --no-tests=error -R '$(TSAN_TESTS)'

# The end-to-end suites (device, sim, updater, log_util on ptys) of the normal build, run as an
# ordinary user: root skips permission checks and the ports' exclusive lock.
test-unprivileged: build
	scripts/test-unprivileged build -j $(JOBS) --output-on-failure --timeout 600

# The Debian packages tandrel_<version>_amd64.deb and tandrel-sim_<version>_amd64.deb in build/:
# only what they hold is built (no tests), then CPack packs it.
package: deps build/build.ninja
	cmake --build build -j $(JOBS) --target tandrel_package_contents
	cd build && cpack
	@ls -l build/*.deb

# Builds the packages and checks them from outside: control data, file lists, metadata, lintian,
# and the extracted commands' --help and version.
test-package: package
	tests/package/check-package build

build-fuzz/build.ninja:
	CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTANDREL_FUZZ=ON

fuzz: deps build-fuzz/build.ninja
	cmake --build build-fuzz -j $(JOBS)

# A short run of every fuzzer from an empty corpus: proves they start and survive a first sweep.
# A fuzzer that finds a fault exits non-zero; its report is shown and the target fails.
# UB reports end the run (the build makes them fatal; halt_on_error says so again at run time).
fuzz-smoke: fuzz
	@set -e; for f in build-fuzz/fuzz/fuzz_*; do \
		[ -f "$$f" ] && [ -x "$$f" ] || continue; echo "== $$f"; \
		if ! out=$$(UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
				"$$f" -runs=20000 -max_total_time=10 -max_len=4096 -seed=1 2>&1); then \
			echo "$$out" | tail -n 40; echo "$$f found a fault (above)"; exit 1; fi; \
		echo "$$out" | tail -n 2; done

# updater.exe and log_util.exe for 64-bit Windows (mingw-w64 cross build, static runtime).
build-windows/build.ninja:
	cmake -S . -B build-windows -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake

windows: deps build-windows/build.ninja
	cmake --build build-windows -j $(JOBS)

# The Windows tools under Wine against module_sim on a pty mapped as a COM port, in a private
# Wine prefix made once for the run.
test-windows: windows build/build.ninja
	cmake --build build -j $(JOBS) --target windows_tools_tests module_sim
	cd build && TANDREL_WINDOWS_TOOLS=$(CURDIR)/build-windows/tools \
		ctest -j $(JOBS) --output-on-failure --timeout 600 --no-tests=error -R '^windows_tools_tests$$'

# The window, tandrel.exe, for 64-bit Windows against the cached Qt for Windows (scripts/windows-qt)
# in build-windows-window/app, and a folder that runs as it is in build-windows-window/deploy. Its port is not finished: not part of `make windows` or CI yet.
# The icons are rendered by the Linux build's renderer; the program shares the Qt DLLs' C++
# runtime (no -static).
build-windows-window/build.ninja:
	cmake --build build -j $(JOBS) --target tandrel_render_icons
	qt=$$(scripts/windows-qt) && $$qt/bin/qt-cmake -S . -B build-windows-window -G Ninja \
		-DCMAKE_BUILD_TYPE=Release -DQT_CHAINLOAD_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake \
		-DCMAKE_EXE_LINKER_FLAGS= -DTANDREL_WINDOWS_WINDOW=ON \
		-DTANDREL_HOST_RENDER_ICONS=$(CURDIR)/build/resources/tandrel_render_icons

windows-window: deps build/build.ninja build-windows-window/build.ninja
	cmake --build build-windows-window -j $(JOBS) --target tandrel tandrel_rssi_plot
	scripts/windows-deploy build-windows-window $$(scripts/windows-qt) build-windows-window/deploy

# The architecture picture, rendered from its Graphviz source.
docs: docs/architecture.png

docs/architecture.png: docs/architecture.dot
	dot -Tpng -Gdpi=96 $< -o $@

bench: build
	@set -e; for b in build/bench/bench_*; do [ -x "$$b" ] || continue; echo "== $$b"; "$$b"; done

clean:
	rm -rf build build-asan build-tsan build-fuzz build-windows build-windows-window
