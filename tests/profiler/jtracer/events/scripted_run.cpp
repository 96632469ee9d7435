// scripted_run.cpp: the scripted world of the agent tests.
#include "scripted_run.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "lifecycle.h"
#include "sampling.h"
#include "startup.h"
#include "tables.h"

namespace jtracertest {

// mkdtemp replaces the X characters in place with a unique suffix, so the template has to be a
// writable array and not a pointer to a literal.
ScratchDir::ScratchDir() {
    char tmpl[] = "/tmp/jtracer_test_XXXXXX";
    path_ = mkdtemp(tmpl) ? tmpl : "/tmp";
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing, which a
    // destructor must not do.
    std::filesystem::remove_all(path_, ec);
}

void ScratchDir::write(const std::string &name, const std::string &text) const {
    std::ofstream(file(name), std::ios::binary) << text;
}

void resetAgentForTest() {
    jtracer::stopSampling();
    // The tables go only once samplingActive() turns false; the loop has no time limit, so a
    // sampler that never ends hangs the test here.
    while (jtracer::samplingActive())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    jtracer::tablesDestroy();
    jtracer::removeAbortHandler();
}

World::World() {
    // Resetting here as well as in the destructor gives each World a clean agent even if an
    // earlier test used it without a World.
    resetAgentForTest();
    main = vm.addThread("main", "main", "system");
    alpha = vm.addThread("tracework-alpha", "main", "system");
    recurse = vm.addClass({"ko/tracework/Recurse", "Recurse.java", 0,
                           {{"down", "(I)I", 10, 12}, {"spin", "(I)V", 15, 20}}, {{"sink", "I"}}, {}});
    widget = vm.addClass({"ko/tracework/Widget", "Widget.java", 0, {{"<init>", "(I)V", 7, 9}}, {}, {{"id", "I"}}});
    string = vm.addClass({"java/lang/String", "String.java", 3, {{"length", "()I", 100, 102}}, {}, {}});
    down = vm.methodId(recurse, "down");
    spin = vm.methodId(recurse, "spin");
    widgetInit = vm.methodId(widget, "<init>");
    length = vm.methodId(string, "length");
    w1 = vm.addObject(widget, 16);
    w2 = vm.addObject(widget, 16);
    str = vm.addObject(string, 24);
    // A primitive array has no class: the class id is 0 and the kind JVMPI_INT describes it.
    ints = vm.addObject(0, 56, JVMPI_INT);
}

World::~World() { resetAgentForTest(); }

int World::load(const std::string &options) { return vm.load(JVM_OnLoad, options.c_str()); }

void World::runProgram(bool receivers) {
    vm.threadStart(main);
    vm.initDone(main);
    // main: down(3) recursion, an excluded String.length, two widgets
    vm.setCallTrace(main, {{10, KO_JVMPI_MID(down)}});
    // These three entries stay open until the loop of exits below, so String.length and the
    // constructor run nested at depth four. With receivers, down is passed object 0 because it has
    // none.
    for (int i = 0; i < 3; ++i) {
        if (receivers)
            vm.methodEntry2(main, down, 0);
        else
            vm.methodEntry(main, down);
    }
    if (receivers)
        vm.methodEntry2(main, length, str);
    else
        vm.methodEntry(main, length);
    vm.methodExit(main, length);
    // The allocation comes before the constructor entry that names w1 as its receiver. w2 and ints
    // get no constructor call.
    vm.objectAlloc(main, w1);
    if (receivers)
        vm.methodEntry2(main, widgetInit, w1);
    else
        vm.methodEntry(main, widgetInit);
    vm.methodExit(main, widgetInit);
    vm.objectAlloc(main, w2);
    vm.objectAlloc(main, ints);
    for (int i = 0; i < 3; ++i)
        vm.methodExit(main, down);
    // a second thread
    vm.threadStart(alpha);
    vm.setCallTrace(alpha, {{15, KO_JVMPI_MID(spin)}});
    // Both entry events are used here whatever receivers says, and each has its own exit.
    vm.methodEntry(alpha, spin);
    vm.methodEntry2(alpha, spin, 0);
    vm.methodExit(alpha, spin);
    vm.methodExit(alpha, spin);
    vm.threadEnd(alpha);
    // a collection frees one widget
    vm.gcStart();
    vm.objectFree(w2);
    vm.gcFinish(10, 1000, 4000);
    vm.shutDown(main);
}

} // namespace jtracertest
