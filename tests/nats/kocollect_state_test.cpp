// The collector's state file and output files: the state survives a round
// trip and a broken one is refused with its line; files are cut back to
// their committed length on recovery; a path never leaves the directory,
// even through a symbolic link planted inside it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "output.h"
#include "state.h"

using namespace kocollect;

namespace {

// A directory of its own for one test, removed with its content by the destructor, also when an
// ASSERT leaves the test early.
struct TempDir {
    std::string path;
    TempDir() {
        // A writable array, since mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/kocollect-test-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// Returns the file's bytes unchanged. A file that cannot be opened reads as empty, so comparing
// with expected content fails rather than throws.
std::string read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the whole content. The temporary stream is closed at the end of the statement, so the
// code after it sees the finished file.
void write(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

const std::string kChannel = "0f8e2b4c-1d2e-4f60-8a9b-0123456789ab";

}  // namespace

TEST(KocollectState, roundTripsAndRefusesBrokenFiles) {
    TempDir dir;
    std::string path = dir.path + "/state";
    CollectorState state, loaded;
    std::string error;
    // The first run of a collector has no state file, and that must not count as an error.
    ASSERT_TRUE(loadState(path, &loaded, &error)) << "a missing file is an empty state";
    EXPECT_TRUE(loaded.lastSeq.empty());
    state.lastSeq[kChannel] = 42;
    state.committedSize["h/1/a.trcxml"] = 1234;
    state.missing[kChannel] = {{3, 3}, {10, 17}};
    ASSERT_TRUE(saveState(path, state, &error)) << error;
    // A successful save leaves no temporary file behind.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    ASSERT_TRUE(loadState(path, &loaded, &error)) << error;
    EXPECT_EQ(loaded.lastSeq, state.lastSeq);
    EXPECT_EQ(loaded.committedSize, state.committedSize);
    EXPECT_EQ(loaded.missing, state.missing);

    // Apart from the first, these have a valid first line and one bad second line: a wrong number
    // of fields, a number that is none, a channel that is no UUID, a path that could leave the
    // directory, or a range that starts at 0 or runs backwards.
    for (const std::string &broken : {
             std::string("something else\n"),
             std::string("kocollect-state 1\nchannel ") + kChannel + " x\n",
             std::string("kocollect-state 1\nchannel not-a-uuid 3\n"),
             std::string("kocollect-state 1\nfile ../../etc/passwd 3\n"),
             std::string("kocollect-state 1\nfile h/1/../a.trcxml 3\n"),
             std::string("kocollect-state 1\nfile /abs/1/a.trcxml 3\n"),
             std::string("kocollect-state 1\nfile h/1/a.txt 3\n"),
             std::string("kocollect-state 1\nwhat h 3\n"),
             std::string("kocollect-state 1\nchannel ") + kChannel + " 3 4\n",
             std::string("kocollect-state 1\nmissing ") + kChannel + " 3\n",
             std::string("kocollect-state 1\nmissing ") + kChannel + " 5 4\n",
             std::string("kocollect-state 1\nmissing ") + kChannel + " 0 4\n",
             std::string("kocollect-state 1\nmissing ") + kChannel + " 1 2 3\n",
             std::string("kocollect-state 1\nmissing not-a-uuid 1 2\n")}) {
        write(path, broken);
        // Cleared so that the text found below comes from this load and not from the one before.
        error.clear();
        EXPECT_FALSE(loadState(path, &loaded, &error)) << broken;
        // The message has to name the file, followed by a colon.
        EXPECT_NE(error.find(path + ":"), std::string::npos) << error;
    }
    // A failed save leaves the old state in place.
    ASSERT_TRUE(saveState(path, state, &error));
    CollectorState other;
    // The save fails because its parent directory does not exist.
    EXPECT_FALSE(saveState(dir.path + "/missing/state", other, &error));
    ASSERT_TRUE(loadState(path, &loaded, &error));
    EXPECT_EQ(loaded.lastSeq[kChannel], 42u);
}

TEST(KocollectState, recoveryCutsFilesBackToTheirCommittedLength) {
    TempDir dir;
    std::string out = dir.path + "/out";
    std::string error;
    {
        // The inner scope destroys this Output before the files are changed behind its back, as if
        // the process had ended.
        Output output;
        ASSERT_TRUE(output.openDirectory(out, &error)) << error;
        // Starts at 99 so that the 0 below proves prepare has set it.
        uint64_t size = 99;
        ASSERT_TRUE(output.prepare("h/1/a.trcxml", &size, &error)) << error;
        EXPECT_EQ(size, 0u);
        ASSERT_TRUE(output.write("h/1/a.trcxml", "one\n", &error));
        ASSERT_TRUE(output.prepare("h/2/b.trcxml", &size, &error));
        ASSERT_TRUE(output.write("h/2/b.trcxml", "two\n", &error));
        ASSERT_TRUE(output.sync(&error));
        EXPECT_EQ(output.size("h/1/a.trcxml"), 4u);
    }
    // Written after the commit (then killed): cut back. Shorter than
    // committed (someone else cut it): continued at its end.
    write(out + "/h/1/a.trcxml", "one\nhalf a bat");
    write(out + "/h/2/b.trcxml", "tw");
    CollectorState state;
    state.committedSize["h/1/a.trcxml"] = 4;
    state.committedSize["h/2/b.trcxml"] = 4;
    // A file the state knows but the disk does not: recovery carries on and sets its length to 0.
    state.committedSize["h/3/gone.trcxml"] = 10;
    Output output;
    ASSERT_TRUE(output.openDirectory(out, &error));
    // Recovery works both ways: a file longer than its committed size is cut, while for a shorter
    // one the state is lowered, which is why the state is passed by pointer.
    ASSERT_TRUE(output.recover(&state, &error)) << error;
    EXPECT_EQ(read(out + "/h/1/a.trcxml"), "one\n");
    // The two bytes of "tw", down from the committed 4. Keeping 4 would leave the state ahead of
    // the file.
    EXPECT_EQ(state.committedSize["h/2/b.trcxml"], 2u);
    EXPECT_EQ(state.committedSize["h/3/gone.trcxml"], 0u);
    uint64_t size = 0;
    ASSERT_TRUE(output.prepare("h/1/a.trcxml", &size, &error));
    // The length after the cut, so the next write joins directly after "one".
    EXPECT_EQ(size, 4u);
    ASSERT_TRUE(output.write("h/1/a.trcxml", "next\n", &error));
    EXPECT_EQ(read(out + "/h/1/a.trcxml"), "one\nnext\n");
}

TEST(KocollectState, aSymbolicLinkInsideTheDirectoryIsNotFollowed) {
    TempDir dir;
    std::string out = dir.path + "/out", outside = dir.path + "/outside";
    std::filesystem::create_directories(out);
    // The target directory exists, so a link that was followed would lead to a place where a file
    // can be created.
    std::filesystem::create_directories(outside + "/1");
    // The first link stands in for a directory in the middle of a path, the second below for the
    // file itself; both positions must be refused.
    ASSERT_EQ(::symlink(outside.c_str(), (out + "/evil").c_str()), 0);
    std::filesystem::create_directories(out + "/h/1");
    // The target file does not exist, so opening it for creation through the link would make it
    // appear outside.
    ASSERT_EQ(::symlink((outside + "/1/x.trcxml").c_str(), (out + "/h/1/x.trcxml").c_str()), 0);
    Output output;
    std::string error;
    ASSERT_TRUE(output.openDirectory(out, &error));
    uint64_t size = 0;
    EXPECT_FALSE(output.prepare("evil/1/a.trcxml", &size, &error));
    EXPECT_FALSE(output.prepare("h/1/x.trcxml", &size, &error));
    EXPECT_NE(error.find("cannot open"), std::string::npos);
    // Refusing is not enough: neither attempt may have created anything on the far side.
    EXPECT_TRUE(std::filesystem::is_empty(outside + "/1"));
}
