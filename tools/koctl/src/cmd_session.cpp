// session: runs koctl commands, one per line, over one connection.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>

#include "commands.h"
#include "signals.h"

namespace koctl {
namespace {

// Splits a line into words as a shell does: blanks separate, single quotes
// keep everything, double quotes keep everything but \" and \\, a backslash
// outside quotes keeps the next character. False on an open quote.
bool splitWords(const std::string &line, std::vector<std::string> *words, std::string *error) {
    words->clear();
    std::string word;
    bool inWord = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            // The inWord flag, not an empty word, decides whether there is something to push, so
            // '' yields an empty argument while a run of blanks yields nothing.
            if (inWord) words->push_back(word);
            word.clear();
            inWord = false;
            continue;
        }
        inWord = true;
        if (c == '\'') {
            size_t close = line.find('\'', i + 1);
            if (close == std::string::npos) return *error = "unterminated single quote", false;
            // The quoted part joins the word in progress, so a'b c'd is the single word ab cd.
            word.append(line, i + 1, close - i - 1);
            i = close;
        } else if (c == '"') {
            size_t j = i + 1;
            for (; j < line.size() && line[j] != '"'; ++j) {
                // The index skips the backslash only before \" or \\; before anything else the
                // backslash stays, so "a\tb" keeps both the backslash and the t.
                if (line[j] == '\\' && j + 1 < line.size() && (line[j + 1] == '"' || line[j + 1] == '\\')) ++j;
                word += line[j];
            }
            if (j >= line.size()) return *error = "unterminated double quote", false;
            i = j;
        } else if (c == '\\' && i + 1 < line.size()) {
            // A backslash that ends the line does not get here; the last branch keeps it as an
            // ordinary character.
            word += line[++i];
        } else {
            word += c;
        }
    }
    if (inWord) words->push_back(word);
    return true;
}

}  // namespace

Status runSession(Session &session, int argc, char **argv) {
    bool keepGoing = false;
    const option longOptions[] = {{"keep-going", no_argument, nullptr, 'k'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    Arguments arguments;
    // The handler need not look at the option: -k is the only one this command declares, and
    // parseSubcommand deals with --help and the late global options itself.
    Status status = parseSubcommand(argc, argv, "k", longOptions, [&](int, const char *) {
        keepGoing = true;
        return Status::success();
    }, &arguments);
    if (!status.ok()) return usageError(argv[0], status.message);
    if (arguments.help) return printUsage(argv[0]);
    if (arguments.positional.size() > 1) return usageError(argv[0], "expects at most one FILE");
    const std::string path = arguments.positional.empty() ? "-" : arguments.positional[0];
    std::ifstream file;
    if (path != "-") {
        file.open(path);
        if (!file) return Status::failure(kExitLocal, "cannot open " + path + ": " + std::strerror(errno));
    }
    std::istream &input = path == "-" ? std::cin : file;
    // Connect (and read a password from standard input) before the first
    // command is read.
    if (status = ensureOpen(session); !status.ok()) return status;
    session.setKeepAttachments(true);
    // When the commands themselves come from standard input, a command that read it too would
    // swallow the lines that follow.
    session.setInputTaken(path == "-");

    Status result;
    std::string line;
    // Blank lines and comment lines are counted as well, because continue still runs the
    // increment, so the reported numbers match the input.
    for (int number = 1; std::getline(input, line); ++number) {
        std::vector<std::string> words;
        std::string error;
        Status step;
        if (!splitWords(line, &words, &error)) {
            step = Status::failure(kExitUsage, error);
        } else if (words.empty() || words[0][0] == '#') {
            continue;
        } else if (const Subcommand *command = findSubcommand(words[0]); command == nullptr) {
            step = Status::failure(kExitUsage, "unknown command \"" + words[0] + "\"");
        } else if (command->run == runSession) {
            // Comparing the runner instead of the word catches the command under whatever name the
            // table lists it.
            step = Status::failure(kExitUsage, "a session cannot run a session");
        } else {
            // The pointers lead into words, which lives until the end of this iteration. The array
            // ends with a null pointer as main's argv does, and the count passed on leaves it out.
            std::vector<char *> commandArgv;
            for (std::string &word : words) commandArgv.push_back(word.data());
            commandArgv.push_back(nullptr);
            step = command->run(session, static_cast<int>(words.size()), commandArgv.data());
        }
        // Puts the command's results out before any message about it on standard error.
        std::fflush(stdout);
        if (interrupted()) {
            // monitor, attach --follow or launch ended on SIGINT/SIGTERM:
            // the user wants the session to end as well.
            std::fprintf(stderr, "koctl: line %d: interrupted; the session ends\n", number);
            // With --keep-going an earlier failure may already be recorded, and it wins over the
            // interrupted command's status.
            if (result.ok()) result = step;
            break;
        }
        if (step.ok()) continue;
        std::fprintf(stderr, "koctl: line %d: %s\n", number, step.message.c_str());
        result = Status::failure(step.code, "stopped at line " + std::to_string(number));
        // A connection failure ends the session even with --keep-going, since the remaining
        // commands would use the same connection.
        if (step.code == kExitConnect || !keepGoing) break;
        result.message = "the last failure was at line " + std::to_string(number);
    }
    // After a connection failure there is no daemon to send detaches to. A failed detach becomes
    // the result only when no command failed.
    if (result.code != kExitConnect) {
        Status detached = session.detachAll();
        if (result.ok()) result = detached;
    }
    return result;
}

}  // namespace koctl
