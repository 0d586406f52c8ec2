#pragma once

// The Qt application a test runs in (QCoreApplication, or QApplication for widgets), with the
// argument count and list that Qt keeps for the application's whole life.

namespace ov::test {

template <typename Application>
struct TestApplication {
    int argc = 1;
    char name[16] = "OVViewerUITests";
    char* argv[2] = {name, nullptr};
    Application app{argc, argv};
};

} // namespace ov::test
