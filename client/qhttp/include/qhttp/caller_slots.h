#pragma once
// Connections that outside callers hold, counted by caller (an account, say) and shared by
// every listener that admits them: each caller at most `perCaller`, all of them together
// at most `total`, so the rest of a server's connections stay for the owner's own callers.
//
//   CallerSlots slots(64, 192);
//   auto t = slots.take("account 7");   // the ticket the connection holds, or why not
//   if (!t) ...                         // 503: t.error().caller says whose count is full
#include <expected>
#include <map>
#include <memory>
#include <string>

#include "qhttp/server.h"

namespace qhttp {

class CallerSlots {
  public:
    CallerSlots(int perCaller, int total);

    // Why a connection was turned away: its caller holds `perCaller` (caller), or all
    // callers together hold `total`; `held` is that count.
    struct Full {
        bool caller = false;
        int held = 0;
    };
    // The ticket the connection holds while it lasts; its slot is given back when the
    // connection ends, also after this book is gone.
    std::expected<Ticket, Full> take(const std::string& caller);

    // The slots held, by caller and in all; shared with the tickets.
    struct Book {
        std::map<std::string, int> held;
        int all = 0;
    };

  private:
    std::shared_ptr<Book> book_ = std::make_shared<Book>();
    int perCaller_;
    int total_;
};

}  // namespace qhttp
