#pragma once
// The daemon log of this test process, started once in a temporary directory, with
// every line the writer would put in the file also kept here. The writer can be
// stalled to fill the queue.
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace vq::test {

class LogCapture {
  public:
    static LogCapture& get();

    std::vector<std::string> lines();  // as written, "[unix] text\n"
    bool contains(const std::string& text);
    // Waits (generously) for a line whose text (after the time stamp) equals `text`.
    bool wait_for_line(const std::string& text);
    void stall(bool on);
    bool writer_stalled();
    std::filesystem::path dir() const { return dir_; }

  private:
    LogCapture();
    void sink(const std::string& line);

    std::filesystem::path dir_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool stall_ = false;
    bool blocked_ = false;
};

}  // namespace vq::test
