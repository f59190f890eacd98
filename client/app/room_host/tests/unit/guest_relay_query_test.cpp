// The query a request passed on to a guest room's host carries: the caller's own keys
// and values as they were meant, and "relay=1" once, whatever the caller said of it.
#include <gtest/gtest.h>

#include "room_host/guest_relay.h"

namespace guest_relay_query_test {
namespace {

using namespace vq::app;

TEST(RelayedQuery, KeepsTheCallersQueryAndMarksItRelayedOnce) {
    const struct {
        QByteArray query, want;
    } cases[] = {
        {"", "relay=1"},
        {"id=1700000000000_aaaa", "id=1700000000000_aaaa&relay=1"},
        {"id=R&since=12", "id=R&since=12&relay=1"},
        // Any "relay" of the caller's is replaced, never doubled.
        {"id=R&relay=0", "id=R&relay=1"},
        {"relay=1&relay=2&id=R", "id=R&relay=1"},
        // Delimiters inside a value stay inside it.
        {"id=a%26relay%3D0&email=b%40x.io", "id=a%26relay%3D0&email=b%40x.io&relay=1"},
        {"email=a+b%20c", "email=a%2Bb%20c&relay=1"},
        {"id=R&id=S", "id=R&id=S&relay=1"},
    };
    for (const auto& c : cases) {
        RoomRequest r;
        r.query = c.query;
        EXPECT_EQ(relayedQuery(r), c.want) << c.query.toStdString();
    }
}

}  // namespace
}  // namespace guest_relay_query_test
