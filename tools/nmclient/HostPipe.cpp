/*
 * Runs a host program on three pipes and moves bytes through them under deadlines. Start spawns
 * the child and makes the parent's pipe ends non-blocking. Write queues bytes in pending_input_
 * and ReadFrame parses length-prefixed frames out of output_; both call Pump until they are done.
 * Pump alone touches the pipes: in each call it feeds input and collects both output and stderr,
 * so a host blocked on a full output pipe cannot stall a write to it. Finish closes the input,
 * drains output and error to their end, and reaps the child, killing it at the deadline.
 */
#include "tools/nmclient/HostPipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

// The POSIX environment array is declared here because standard headers need not declare it;
// EditedEnvironment copies it.
extern char** environ;

namespace tessora {

namespace {

// Pump reads at most this many bytes from each ready descriptor per call, into a stack buffer.
constexpr size_t kChunk = 65536;

// Decodes four little-endian bytes, so 05 00 00 00 gives 5; the caller must ensure at least four
// bytes exist.
uint32_t LengthAt(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Changes apply in order, so a later change overrides an earlier one: {"A=1", "A"} leaves A unset.
std::vector<std::string> EditedEnvironment(const std::vector<std::string>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const std::string& change : changes) {
        const size_t eq = change.find('=');
        const std::string name = change.substr(0, eq);
        std::erase_if(env, [&](const std::string& entry) {
            // Matching on name plus "=" keeps "PATHX=..." when the change names PATH.
            return entry.compare(0, name.size() + 1, name + "=") == 0;
        });
        if (eq != std::string::npos) env.push_back(change);
    }
    return env;
}

}  // namespace

long long MonotonicMs() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 3 s and 250000000 ns give 3250.
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string EncodeFrame(std::string_view body) {
    const auto n = static_cast<uint32_t>(body.size());
    std::string frame;
    frame.reserve(body.size() + 4);
    // A 300-byte body gets the prefix 2C 01 00 00.
    for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<char>(n >> shift));
    frame.append(body);
    return frame;
}

bool DecodeFrames(std::string_view bytes, std::vector<std::string>* bodies) {
    while (bytes.size() >= 4) {
        const uint32_t n = LengthAt(bytes);
        // The check subtracts from the size rather than adding to n, so a large n cannot overflow.
        // The loop guarantees size is at least 4.
        if (n == 0xFFFFFFFFu || bytes.size() - 4 < n) return false;
        bodies->emplace_back(bytes.substr(4, n));
        bytes.remove_prefix(4 + static_cast<size_t>(n));
    }
    // A trailing rest of one to three bytes gives false; bodies decoded before it stay appended.
    return bytes.empty();
}

// Killing and then waiting reaps the child, so no zombie process is left.
HostPipe::~HostPipe() {
    CloseFd(&in_fd_);
    CloseFd(&out_fd_);
    CloseFd(&err_fd_);
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void HostPipe::CloseFd(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

bool HostPipe::Start(const std::string& program, const std::vector<std::string>& env_changes,
                     const std::vector<std::string>& args) {
    // A host that stops reading must show as a failed write here, not kill the caller.
    static_cast<void>(signal(SIGPIPE, SIG_IGN));  // fails only for an invalid signal number
    int in[2], out[2], err[2];
    // O_CLOEXEC keeps every pipe end out of the child except the three that dup2 puts on its
    // standard descriptors.
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]), close(in[1]);
        return false;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(in[0]), close(in[1]), close(out[0]), close(out[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

    // env and words must outlive posix_spawn, because envp and argv point into their strings.
    std::vector<std::string> env = EditedEnvironment(env_changes);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends even on failure. An open write end held here would stop
    // output from ever reaching end-of-file.
    close(in[0]), close(out[1]), close(err[1]);
    in_fd_ = in[1];
    out_fd_ = out[0];
    err_fd_ = err[0];
    if (rc != 0) {
        // posix_spawn does not guarantee pid_ on failure, so it is reset before the fds are
        // closed.
        pid_ = -1;
        CloseFd(&in_fd_);
        CloseFd(&out_fd_);
        CloseFd(&err_fd_);
        return false;
    }
    // Only our ends are non-blocking; the host sees ordinary blocking pipes, as from a browser.
    for (int fd : {in_fd_, out_fd_, err_fd_}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return true;
}

bool HostPipe::Pump(long long deadline_ms) {
    const long long now = MonotonicMs();
    if (now >= deadline_ms) return false;
    struct pollfd fds[3];
    nfds_t count = 0;
    // Input is polled only while bytes wait. With nothing to wait on, Pump returns true at once.
    if (in_fd_ >= 0 && !pending_input_.empty()) fds[count++] = {in_fd_, POLLOUT, 0};
    if (out_fd_ >= 0) fds[count++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[count++] = {err_fd_, POLLIN, 0};
    if (count == 0) return true;
    const int ready = poll(fds, count, static_cast<int>(deadline_ms - now));
    if (ready < 0 && errno != EINTR) return false;
    char buffer[kChunk];
    // A poll timeout or EINTR leaves ready at 0 or below, so nothing is moved. The next call then
    // sees the deadline or retries.
    for (nfds_t i = 0; ready > 0 && i < count; ++i) {
        if (fds[i].revents == 0) continue;
        if (fds[i].fd == in_fd_) {
            const ssize_t n = write(in_fd_, pending_input_.data(), pending_input_.size());
            if (n > 0) {
                pending_input_.erase(0, static_cast<size_t>(n));
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                CloseFd(&in_fd_);  // the host no longer reads
            }
            continue;
        }
        int* fd = fds[i].fd == out_fd_ ? &out_fd_ : &err_fd_;
        std::string& sink = fd == &out_fd_ ? output_ : errors_;
        const ssize_t n = read(*fd, buffer, sizeof buffer);
        if (n > 0) {
            sink.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            CloseFd(fd);
        }
    }
    return true;
}

bool HostPipe::Write(std::string_view bytes, int timeout_ms) {
    const long long deadline = MonotonicMs() + timeout_ms;
    pending_input_.append(bytes);
    while (!pending_input_.empty()) {
        if (in_fd_ < 0 || !Pump(deadline)) {
            // The unsent rest is dropped so a later Pump cannot send a partial frame.
            pending_input_.clear();
            return false;
        }
    }
    return true;
}

HostPipe::ReadStatus HostPipe::ReadFrame(std::string* body, int timeout_ms) {
    const long long deadline = MonotonicMs() + timeout_ms;
    for (;;) {
        // Buffered bytes are parsed before any wait, so frames collected during Write return at
        // once. A prefix of 03 00 00 00 with only two bytes after it pumps again.
        if (output_.size() >= 4) {
            const uint32_t n = LengthAt(output_);
            if (n == 0xFFFFFFFFu) {
                output_.erase(0, 4);
                return ReadStatus::kSentinel;
            }
            if (output_.size() - 4 >= n) {
                body->assign(output_, 4, n);
                output_.erase(0, 4 + static_cast<size_t>(n));
                return ReadStatus::kFrame;
            }
        }
        // A partial frame left at end-of-file stays in output_, visible through output().
        if (out_fd_ < 0) return ReadStatus::kEnd;
        if (!Pump(deadline)) return ReadStatus::kTimeout;
    }
}

void HostPipe::CloseInput() {
    pending_input_.clear();
    CloseFd(&in_fd_);
}

int HostPipe::Finish(int timeout_ms) {
    const long long deadline = MonotonicMs() + timeout_ms;
    CloseInput();
    while (out_fd_ >= 0 || err_fd_ >= 0) {
        if (!Pump(deadline)) break;
    }
    int status = 0;
    // A pidfd becomes readable when the process exits, so the wait costs no polling delay.
    const int pidfd = pid_ > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)) : -1;
    while (pid_ > 0) {
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            break;
        }
        const long long now = MonotonicMs();
        // A waitpid error other than EINTR counts like the deadline: the child is killed and
        // reaped.
        if ((done < 0 && errno != EINTR) || now >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            if (pidfd >= 0) close(pidfd);
            return -1;
        }
        if (pidfd >= 0) {
            struct pollfd pfd {
                pidfd, POLLIN, 0
            };
            poll(&pfd, 1, static_cast<int>(deadline - now));
        } else {
            struct timespec pause {
                0, 200000
            };
            nanosleep(&pause, nullptr);
        }
    }
    if (pidfd >= 0) close(pidfd);
    // The drain loop above stopped at the deadline, so the result is reported as a timeout even
    // though the child was reaped.
    if (out_fd_ >= 0 || err_fd_ >= 0) return -1;  // output still open at the deadline
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A host ended by SIGKILL (9) yields 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace tessora
