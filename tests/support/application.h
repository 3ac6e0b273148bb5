#pragma once
// The test process's one Qt application object, made at first use: a QCoreApplication, or a
// QApplication for tests that build widgets (application<QApplication>()).
#include <QCoreApplication>

#include <errno.h>
#include <stdexcept>

namespace tandrel::test {

template <class App = QCoreApplication>
App& application() {
    if (auto* existing = qobject_cast<App*>(QCoreApplication::instance())) return *existing;
    if (QCoreApplication::instance())
        throw std::logic_error("the test already made another kind of application object");
    static int argc = 1;
    static char* argv[] = {program_invocation_short_name, nullptr};
    return *new App(argc, argv);
}

}  // namespace tandrel::test
