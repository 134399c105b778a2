// A log-file output that appends to its file, keeps the descriptor out of exec'd images and
// rotates the file by size itself, with logrotate's names (name.1.gz ... name.5.gz). Every
// file it opens is opened with open_owned_file (owned_file.hpp).
// The library's own file sink opens with plain fopen, which would leak the log files into
// the image that replaces the gateway after a configuration change; and a rotation timer
// alone lets a fast gateway write hundreds of megabytes between two of its runs.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/unique_fd.hpp"

namespace logging {

// When and how a log file is rotated. The defaults are those of the package's logrotate
// policy (size 20M, rotate 5, compress), so the two agree on names and thresholds and the
// timer finds nothing left to do.
struct RotationPolicy {
    std::uint64_t max_size = 20u * 1024u * 1024u;  // logrotate's "20M"
    int generations = 5;
    // Writes the gzip form of its standard input to its standard output. Level 1: a log
    // compresses almost as well as with the default level, at half the processor time.
    std::vector<std::string> compressor = {"/bin/gzip", "-1", "-c"};
    // How long a rotation waits for the previous generation's compression to end before it
    // drops the lines of the full file instead of keeping a second uncompressed generation.
    std::chrono::milliseconds compression_wait{500};
    // False for a file that belongs to another program (the gateway's log as the data
    // collector writes into it): the writer follows that program's rotations and
    // logrotate's, and never renames, compresses or creates its generations itself.
    bool rotate = true;
};

class AppendFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // Creates the missing directories of `path` and opens it for appending, close-on-exec,
    // as open_owned_file does. On failure returns null and puts a message naming the path
    // and the reason in `error`.
    static std::shared_ptr<AppendFileSink> open(const std::string& path, std::string& error,
                                                RotationPolicy policy = {});

    ~AppendFileSink() override;
    AppendFileSink(const AppendFileSink&) = delete;
    AppendFileSink& operator=(const AppendFileSink&) = delete;

    const std::string& path() const { return path_; }

    // Waits for the compression in flight, if any, and settles its output: a process about
    // to replace its image calls it, so that no compressor outlives it as a zombie of the
    // new image.
    void finish_compression();

    // Counters for tests and benchmarks: rotations done, and rotations that dropped the full
    // file because the previous compression had not ended in time.
    std::uint64_t rotations() const { return rotations_; }
    std::uint64_t dropped() const { return dropped_; }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

  private:
    AppendFileSink(std::string path, support::UniqueFd file, std::uint64_t size,
                   RotationPolicy policy)
        : path_(std::move(path)), file_(std::move(file)), size_(size), policy_(std::move(policy)) {}

    // Writes the buffered lines with one write, so that another writer of the same file
    // never splits a line; the buffer is emptied even on failure. Returns 0 or the errno.
    int write_pending();

    std::string generation(int n) const;
    // The generation while it is being compressed: a name that logrotate's copy to name.1
    // cannot collide with.
    std::string staging() const;
    void rotate();
    void reopen();
    // Reopens the name when the open file is no longer the one it names (another writer of
    // the same file rotated it, or it was removed).
    void follow_name();
    void start_compression();
    // Reaps the compressor if it has ended (or, with `wait`, within the policy's wait) and
    // settles its output. Returns true when no compression is in flight afterwards.
    bool reap_compressor(bool wait);
    // Keeps name.1.gz and removes the staged generation when the compressor succeeded; when
    // it failed, removes its partial output and leaves the generation to the next rotation.
    void settle_compression(bool succeeded);

    std::string path_;
    support::UniqueFd file_;
    std::string pending_;  // whole lines not yet written
    // Bytes in the file as last seen by fstat plus those written since; a copytruncate by
    // logrotate makes this too high, which only brings the next fstat forward.
    std::uint64_t size_;
    RotationPolicy policy_;
    pid_t compressor_ = -1;
    std::atomic<std::uint64_t> rotations_ = 0;
    std::atomic<std::uint64_t> dropped_ = 0;
};

}  // namespace logging
