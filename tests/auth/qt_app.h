#pragma once
// The sign-in code runs Qt's network and credential-store jobs, which need an application object.
#include <QCoreApplication>

namespace tandrel::test {

inline void ensure_qt_app() {
    static int argc = 1;
    static char name[] = "tandrel-auth-test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app =
        QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    (void)app;
}

}  // namespace tandrel::test
