#include "qhttp/caller_slots.h"

namespace qhttp {

namespace {

// A caller's hold on one slot, given back when the connection lets go of it.
class Slot {
  public:
    Slot(std::shared_ptr<CallerSlots::Book> book, std::string caller)
        : book_(std::move(book)), caller_(std::move(caller)) {
        ++book_->held[caller_];
        ++book_->all;
    }
    ~Slot() {
        --book_->all;
        if (auto it = book_->held.find(caller_); it != book_->held.end() && --it->second <= 0)
            book_->held.erase(it);
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

  private:
    std::shared_ptr<CallerSlots::Book> book_;
    std::string caller_;
};

}  // namespace

CallerSlots::CallerSlots(int perCaller, int total) : perCaller_(perCaller), total_(total) {}

std::expected<Ticket, CallerSlots::Full> CallerSlots::take(const std::string& caller) {
    if (auto it = book_->held.find(caller); it != book_->held.end() && it->second >= perCaller_)
        return std::unexpected(Full{true, it->second});
    if (book_->all >= total_) return std::unexpected(Full{false, book_->all});
    return std::make_shared<Slot>(book_, caller);
}

}  // namespace qhttp
