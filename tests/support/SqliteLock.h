// Another process (python3's sqlite3) holding an exclusive lock on an SQLite file, as a second
// program writing an NSS database would.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/Shell.h"

namespace test_shell {

// Holds the lock from construction until Release or the end of the scope. `marker` is a scratch
// file through which the locking process says that it holds the lock, and its process id.
class SqliteLock {
  public:
    SqliteLock(const std::string& database, const std::string& marker) {
        std::filesystem::remove(marker);
        const std::string script =
            "import os, pathlib, sqlite3, sys\n"
            "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
            "c.execute('BEGIN EXCLUSIVE')\n"
            "pathlib.Path(sys.argv[2] + '.new').write_text(str(os.getpid()))\n"
            "os.rename(sys.argv[2] + '.new', sys.argv[2])\n"
            "sys.stdin.read()\n";
        const std::string command =
            "exec python3 -c " + Quote(script) + " " + Quote(database) + " " + Quote(marker);
        // A process of its own holds the lock; the shell only starts it, on the test's own text.
        locker_ = popen(command.c_str(), "w");  // NOLINT(cert-env33-c)
        for (int i = 0; locker_ != nullptr && i < 100 && pid_ == 0; ++i) {
            pid_ = static_cast<pid_t>(std::strtol(ReadFile(marker).c_str(), nullptr, 10));
            if (pid_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ~SqliteLock() { Release(); }
    SqliteLock(const SqliteLock&) = delete;
    SqliteLock& operator=(const SqliteLock&) = delete;

    bool held() const { return pid_ != 0; }
    // The locking process.
    pid_t pid() const { return pid_; }
    // Ends the locking process (its input closes) and waits for it.
    void Release() {
        if (locker_ != nullptr) static_cast<void>(pclose(locker_));
        locker_ = nullptr;
        pid_ = 0;
    }

  private:
    FILE* locker_ = nullptr;
    pid_t pid_ = 0;
};

}  // namespace test_shell
