#pragma once
// Spoken recordings for recognizer tests: espeak-ng says a text into a WAV file, which sox turns
// into what the recognizer hears (16 kHz mono 16-bit). Test programs only.
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace ZKSpeechTest {

// Runs a program with its arguments (no shell); true when it ended with 0.
inline bool RunProgram(const std::vector<std::string>& args) {
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// `text` spoken by espeak-ng's default voice into `path` as a 16 kHz mono 16-bit WAV file.
inline bool SpeakToWav(const std::string& text, const std::string& path) {
    const std::string raw = path + ".espeak.wav";
    const bool made = RunProgram({"espeak-ng", "-v", "en-us", "-s", "140", "-w", raw, "--", text}) &&
                      RunProgram({"sox", "-q", raw, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", path});
    unlink(raw.c_str());
    return made;
}

}  // namespace ZKSpeechTest
