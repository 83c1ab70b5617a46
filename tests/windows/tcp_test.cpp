/*
 * Drives a client and a listener against each other over loopback, from connecting through a large
 * transfer to the close. The results to tell apart are a timeout, which is an empty optional on
 * the accepted side but an exception on the client, and a closed peer, which reads as an empty
 * string.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/tcp.h"
#include "platform/tcp_listener.h"

namespace merovane::platform {
namespace {

using namespace std::chrono_literals;

TEST(Tcp, ClientAndListenerExchangeOverLoopback) {
    TcpListener listener = TcpListener::bind_loopback();
    ASSERT_NE(listener.port(), 0);
    EXPECT_FALSE(listener.accept(100ms).has_value());  // nobody calls: the wait ends at its limit

    // Connecting succeeds before accept is called, because the system completes connections for a
    // listening socket on its own.
    TcpConnection client = TcpConnection::connect("127.0.0.1", listener.port(), 5s);
    auto accepted = listener.accept(5s);
    ASSERT_TRUE(accepted.has_value());
    EXPECT_FALSE(accepted->read_some(16, 100ms).has_value());  // nothing sent yet

    const std::string big(1 << 20, 'x');
    // Sends from a second thread: 1 MiB can exceed the socket buffers, and send_all would then
    // wait for a reader that this thread has yet to become.
    std::thread sender([&] { client.send_all("GET /callback" + big); });
    std::string received;
    // TCP keeps no message borders, so parts are joined until the total arrives; 13 is the length
    // of "GET /callback".
    while (received.size() < 13 + big.size()) {
        auto part = accepted->read_some(65536, 5s);
        ASSERT_TRUE(part.has_value());
        ASSERT_FALSE(part->empty());
        received += *part;
    }
    sender.join();
    EXPECT_EQ(received.substr(0, 13), "GET /callback");

    accepted->send_all("HTTP/1.1 200 OK\r\n\r\n", 5s);
    EXPECT_EQ(client.read_some(64, 5s), "HTTP/1.1 200 OK\r\n\r\n");
    try {
        client.read_some(64, 100ms);
        ADD_FAILURE() << "a read without data returned";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::timed_out) << error.code().value();
    }
    accepted->close();
    EXPECT_EQ(client.read_some(64, 5s), "");  // the peer closed
}

TEST(Tcp, ConnectingToAClosedPortFails) {
    std::uint16_t port;
    {
        TcpListener listener = TcpListener::bind_loopback();
        // The listener is destroyed at the end of this scope, which leaves a port number nobody
        // listens on.
        port = listener.port();
    }
    EXPECT_THROW(TcpConnection::connect("127.0.0.1", port, 5s), std::system_error);
    EXPECT_THROW(TcpConnection::connect("not an address", port, 5s), std::system_error);
}

TEST(Tcp, ListenerPortIsExclusive) {
    TcpListener listener = TcpListener::bind_loopback();
    EXPECT_THROW(TcpListener::bind_loopback(listener.port()), std::system_error);
}

}  // namespace
}  // namespace merovane::platform
