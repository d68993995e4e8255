// The HTTP CONNECT handler through the proxy layer of a client socket, against a scripted proxy
// of the tests' own (testing/scripted_http_proxy.h): the request it writes, the answers it takes
// (with tunnel bytes behind them), proxy authentication with a helper that answers on its own
// thread, reconnects when the proxy closes, and hostile answers (cut, oversized, lying,
// garbage, silence, resets, chunked).
//
// The targets are TEST-NET addresses: known at once and not local, so the selector takes the
// configured proxy; the scripted proxy relays nowhere unless told to.
#include "core/net/proxy/http_handler.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/net/loop/endpoint_fqdn.h"
#include "core/net/loop/endpoint_sock_addr.h"
#include "core/net/loop/zserver_test_util.h"
#include "core/net/proxy/http/http_auth_session.h"
#include "core/net/proxy/proxy_auth_session.h"
#include "core/net/proxy/proxy_list.h"
#include "core/net/proxy/tcp_proxy_handler.h"
#include "core/net/socket/common_socket.h"
#include "testing/proxy_auth_test_helper.h"
#include "testing/scripted_http_proxy.h"

namespace hx::testing {
namespace {

using hx::netproxy::Config;
using hx::netproxy::HttpHandler;

// A client socket with a proxy layer and no TLS layer. It records the connect, errors, and what
// arrives: buffered tunnel bytes first, then what it reads.
class TunnelSocket : public HXZCommonSocket {
 public:
  explicit TunnelSocket(HXZServer* loop)
      : HXZCommonSocket(new HXZNativeSocketHelper(loop), false, true) {}

  int32_t OnReadySendImp(HXZASocket*, HXZADataHandler*) override {
    SendAsync(false);
    connected.fetch_add(1);
    return 0;
  }
  int32_t OnReadyRecvImp(HXZASocket*, HXZADataHandler*) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if ((GetFlags() & kBufferedData) != 0) {
      buffered_flag_seen = true;
      if (auto buffer = getDataBuffer(true)) {
        m_received.append(reinterpret_cast<const char*>(buffer->buffer()), buffer->size());
      }
      return 0;
    }
    char bytes[256];
    const size_t n = Recv(bytes, sizeof bytes, 0);
    m_received.append(bytes, n);
    return 0;
  }
  void OnError() override { errors.fetch_add(1); }
  std::string received() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
  }

  std::atomic<int> connected{0};
  std::atomic<int> errors{0};
  bool buffered_flag_seen = false;

 private:
  mutable std::mutex m_mutex;
  std::string m_received;
};

const std::string kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

class HttpHandlerTest : public LoopFixture {
 protected:
  void TearDown() override {
    if (m_helper) m_helper->JoinAnswers();
    for (TunnelSocket* socket : m_sockets) OnLoop([socket] { socket->GC(); });
    LoopFixture::TearDown();
  }

  void UseProxy(const ScriptedHttpProxy& proxy) {
    list()->addProxyDescriptor(
        std::make_shared<HX_ProxyDescriptorFqdn>("127.0.0.1", proxy.port(), kProxyHttp));
  }
  std::shared_ptr<TestProxyAuthHelper> InstallHelper(
      TestProxyAuthHelper::Mode mode = TestProxyAuthHelper::answerLater) {
    m_helper = std::make_shared<TestProxyAuthHelper>("alice", "wonder land", mode);
    list()->setGuiHelper(m_helper);
    return m_helper;
  }
  HX_ProxyList* list() { return loop->acquireProxyList(); }
  std::shared_ptr<Config> proxyConfig() {
    return list()->getProxyConfig(hx::netproxy::ProxyListIterator(0));
  }

  // Connects a new socket to `target` through the proxy layer.
  TunnelSocket* ConnectTo(const std::string& target = "192.0.2.7:443") {
    auto* socket = new TunnelSocket(loop);
    m_sockets.push_back(socket);
    EXPECT_TRUE(
        socket->Connect(std::make_shared<HXZEndpointSockAddr>(false, target, ip::Proto::tcp)));
    return socket;
  }
  static bool Finished(TunnelSocket* socket) {
    return WaitFor([&] { return socket->connected > 0 || socket->errors > 0; }, 15000);
  }

  std::shared_ptr<TestProxyAuthHelper> m_helper;
  std::vector<TunnelSocket*> m_sockets;
};

TEST_F(HttpHandlerTest, RequestAndTunnelBytesLeftInTheBuffer) {
  ScriptedHttpProxy proxy([](const ProxyRequest&) {
    return ProxyAction{"HTTP/1.1 200 OK\r\n\r\nserver speaks first", ProxyAction::silent};
  });
  UseProxy(proxy);
  TunnelSocket* socket = ConnectTo();
  ASSERT_TRUE(Finished(socket));
  EXPECT_EQ(socket->connected, 1) << "a 15-character status line is a valid answer";
  EXPECT_EQ(socket->errors, 0);
  ASSERT_TRUE(WaitFor([&] { return socket->received() == "server speaks first"; }, 5000))
      << socket->received();
  EXPECT_TRUE(socket->buffered_flag_seen);
  const auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(
      requests[0].head + "\r\n",
      "CONNECT 192.0.2.7:443 HTTP/1.1\r\nHost:192.0.2.7:443\r\nUser-Agent:ViriduRiz/2.8\r\n\r\n");
  EXPECT_EQ((requests[0].head + "\r\n").size(), 80u);
  OnLoop([&] { EXPECT_EQ(socket->getProxyHandler(), nullptr); });
}

TEST_F(HttpHandlerTest, TargetTexts) {
  ScriptedHttpProxy proxy([](const ProxyRequest&) { return ProxyAction{kEstablished}; });
  UseProxy(proxy);
  TunnelSocket* socket = ConnectTo("[2001:db8::1]:443");
  ASSERT_TRUE(Finished(socket));
  EXPECT_EQ(socket->connected, 1);
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "[2001:db8::1]:443");
  EXPECT_EQ(proxy.requests()[0].headers.at("host"), "[2001:db8::1]:443");

  // A link-local target never goes through a proxy; its text is still bracketed.
  auto config =
      std::make_shared<Config>(std::make_shared<HX_ProxyDescriptorFqdn>("p", 1, kProxyHttp),
                               hx::netproxy::ProxyListIterator());
  HttpHandler link_local(config, HXZEndpointFqdn::remoteTCP("fe80::1", 443));
  EXPECT_EQ(link_local.getTargetBind(), "[fe80::1]:443");
  HttpHandler named(config, HXZEndpointFqdn::remoteTCP("server.hx.test", 443));
  EXPECT_EQ(named.getTargetBind(), "server.hx.test:443");
  EXPECT_NE(std::dynamic_pointer_cast<HttpHandler>(config->getProtocolHandler(
                std::make_shared<HXZEndpointSockAddr>(false, "192.0.2.1:1", ip::Proto::tcp))),
            nullptr);
}

TEST_F(HttpHandlerTest, BasicAfterA407AndACloseThenCachedOnTheNextConnect) {
  ScriptedHttpProxy proxy([](const ProxyRequest& request) {
    if (request.headers.count("proxy-authorization") == 0) {
      return ProxyAction{ScriptedHttpProxy::Answer407({"Basic realm=\"hx proxy\""}),
                         ProxyAction::close};
    }
    return ProxyAction{kEstablished, ProxyAction::silent};
  });
  UseProxy(proxy);
  auto helper = InstallHelper();
  TunnelSocket* first = ConnectTo();
  ASSERT_TRUE(Finished(first));
  EXPECT_EQ(first->connected, 1);
  EXPECT_EQ(helper->requests, 1);
  EXPECT_EQ(helper->Realms(), std::vector<std::string>{"hx proxy"});
  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].connection, 1) << "a new connection after the proxy closed";
  EXPECT_EQ(requests[1].headers.at("proxy-authorization"), "Basic YWxpY2U6d29uZGVyIGxhbmQ=");

  // The next connect sends the credentials at once, without asking.
  TunnelSocket* second = ConnectTo();
  ASSERT_TRUE(Finished(second));
  EXPECT_EQ(second->connected, 1);
  requests = proxy.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].headers.count("proxy-authorization"), 1u);
  EXPECT_EQ(helper->requests, 1);
  EXPECT_TRUE(helper->Events().empty());
}

TEST_F(HttpHandlerTest, DigestUriIsTheTargetAndTheNonceCountGoesOn) {
  std::mutex mutex;
  std::vector<std::string> failures;
  ScriptedHttpProxy proxy([&](const ProxyRequest& request) {
    if (request.headers.count("proxy-authorization") == 0) {
      return ProxyAction{ScriptedHttpProxy::Answer407(
                             {"Digest realm=\"hx\", nonce=\"abc123\", qop=\"auth\", opaque=\"o\""}),
                         ProxyAction::close};
    }
    std::string why;
    if (!ScriptedHttpProxy::CheckDigest(request, "alice", "wonder land", &why)) {
      std::lock_guard<std::mutex> lock(mutex);
      failures.push_back(why);
      return ProxyAction{
          ScriptedHttpProxy::Answer407({"Digest realm=\"hx\", nonce=\"abc123\", qop=\"auth\""}),
          ProxyAction::close};
    }
    return ProxyAction{kEstablished, ProxyAction::silent};
  });
  UseProxy(proxy);
  auto helper = InstallHelper();
  TunnelSocket* first = ConnectTo("192.0.2.9:4307");
  ASSERT_TRUE(Finished(first));
  EXPECT_EQ(first->connected, 1);
  TunnelSocket* second = ConnectTo("192.0.2.9:4307");
  ASSERT_TRUE(Finished(second));
  EXPECT_EQ(second->connected, 1);
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(failures.empty()) << failures.front();
  }
  const auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string& one = requests[1].headers.at("proxy-authorization");
  const std::string& two = requests[2].headers.at("proxy-authorization");
  EXPECT_EQ(ScriptedHttpProxy::DigestField(one, "uri"), "192.0.2.9:4307");
  EXPECT_EQ(ScriptedHttpProxy::DigestField(one, "nc"), "00000001");
  EXPECT_EQ(ScriptedHttpProxy::DigestField(two, "nc"), "00000002");
  EXPECT_EQ(ScriptedHttpProxy::DigestField(one, "opaque"), "o");
  EXPECT_EQ(helper->requests, 1);
}

TEST_F(HttpHandlerTest, StaleNonceIsAnsweredWithoutAsking) {
  ScriptedHttpProxy proxy([](const ProxyRequest& request) {
    const auto auth = request.headers.find("proxy-authorization");
    if (auth == request.headers.end()) {
      return ProxyAction{
          ScriptedHttpProxy::Answer407({"Digest realm=\"hx\", nonce=\"old\", qop=auth"})};
    }
    if (ScriptedHttpProxy::DigestField(auth->second, "nonce") == "old") {
      return ProxyAction{ScriptedHttpProxy::Answer407(
          {"Digest realm=\"hx\", nonce=\"new\", qop=auth, stale=true"})};
    }
    return ProxyAction{kEstablished, ProxyAction::silent};
  });
  UseProxy(proxy);
  auto helper = InstallHelper();
  TunnelSocket* socket = ConnectTo();
  ASSERT_TRUE(Finished(socket));
  EXPECT_EQ(socket->connected, 1);
  EXPECT_EQ(helper->requests, 1) << "a stale nonce needs no new credentials";
  EXPECT_TRUE(helper->Events().empty());
  const auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(ScriptedHttpProxy::DigestField(requests[2].headers.at("proxy-authorization"), "nc"),
            "00000001");
  EXPECT_EQ(requests[2].connection, 0) << "kept on one connection";
}

TEST_F(HttpHandlerTest, RefusedCredentialsGiveEvent3AndAskAgain) {
  ScriptedHttpProxy proxy([](const ProxyRequest& request) {
    const auto auth = request.headers.find("proxy-authorization");
    if (auth != request.headers.end() && auth->second == "Basic Ym9iOnJpZ2h0") {
      return ProxyAction{kEstablished, ProxyAction::silent};
    }
    return ProxyAction{ScriptedHttpProxy::Answer407({"Basic realm=\"hx\""})};
  });
  UseProxy(proxy);
  auto helper = InstallHelper();
  helper->SetCredentials("bob", "wrong");
  TunnelSocket* socket = ConnectTo();
  // Each refusal asks again; the helper keeps answering wrongly until it is told otherwise.
  ASSERT_TRUE(WaitFor([&] { return helper->requests >= 2; }, 10000));
  EXPECT_EQ(helper->Events(), std::vector<int>{3}) << "reported once in a row";
  helper->SetCredentials("bob", "right");
  ASSERT_TRUE(WaitFor([&] { return socket->connected > 0; }, 10000));
  EXPECT_EQ(socket->errors, 0);
}

TEST_F(HttpHandlerTest, EventsOfUnusableAnswers) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // one per request, in order
    int event;
    TestProxyAuthHelper::Mode mode;
  } cases[] = {
      {"only an unknown scheme",
       {ScriptedHttpProxy::Answer407({"NTLM"})},
       5,
       TestProxyAuthHelper::answerLater},
      {"scheme withdrawn",
       {ScriptedHttpProxy::Answer407({"Basic realm=\"a\""}),
        ScriptedHttpProxy::Answer407({"Digest realm=\"a\", nonce=\"n\""})},
       4,
       TestProxyAuthHelper::answerLater},
      {"no credentials",
       {ScriptedHttpProxy::Answer407({"Basic realm=\"a\""})},
       6,
       TestProxyAuthHelper::answerEmpty},
      {"helper refuses",
       {ScriptedHttpProxy::Answer407({"Basic realm=\"a\""})},
       6,
       TestProxyAuthHelper::refuse},
      {"unexpected status",
       {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"},
       5,
       TestProxyAuthHelper::answerLater},
      {"407 without challenge",
       {"HTTP/1.1 407 Who\r\nContent-Length: 0\r\n\r\n"},
       5,
       TestProxyAuthHelper::answerLater},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    list()->clear();
    std::vector<std::string> answers = c.answers;
    ScriptedHttpProxy proxy([answers](const ProxyRequest& request) {
      const size_t i = static_cast<size_t>(request.index);
      return ProxyAction{answers[i < answers.size() ? i : answers.size() - 1]};
    });
    UseProxy(proxy);
    auto helper = InstallHelper(c.mode);
    TunnelSocket* socket = ConnectTo();
    ASSERT_TRUE(WaitFor([&] { return socket->errors > 0; }, 10000));
    EXPECT_EQ(socket->connected, 0);
    helper->JoinAnswers();
    ASSERT_TRUE(WaitFor([&] { return !helper->Events().empty(); }, 5000));
    EXPECT_EQ(helper->Events().back(), c.event);
  }
}

TEST_F(HttpHandlerTest, NoCredentialsFailLaterConnectsUntilReset) {
  ScriptedHttpProxy proxy([](const ProxyRequest&) {
    return ProxyAction{ScriptedHttpProxy::Answer407({"Basic realm=\"a\""})};
  });
  UseProxy(proxy);
  auto helper = InstallHelper(TestProxyAuthHelper::answerEmpty);
  TunnelSocket* first = ConnectTo();
  ASSERT_TRUE(WaitFor([&] { return first->errors > 0; }, 10000));
  const size_t sent = proxy.requests().size();
  TunnelSocket* second = ConnectTo();
  ASSERT_TRUE(WaitFor([&] { return second->errors > 0; }, 10000));
  EXPECT_EQ(proxy.requests().size(), sent) << "refused before any request";
  EXPECT_EQ(helper->Events(), std::vector<int>{6}) << "reported once in a row";
}

TEST_F(HttpHandlerTest, HostileAnswersFailCleanly) {
  std::string oversized_head = "HTTP/1.1 200 Connection established\r\n";
  while (oversized_head.size() < 70000) oversized_head += "X-Pad: 0123456789abcdef0123456789\r\n";
  // Answers that are unusable fail at once; a proxy that closes without a complete answer is
  // given the first connection and three more, no more.
  struct Case {
    const char* name;
    ProxyAction action;
    int connections;
  } cases[] = {
      {"garbage", {"\x16\x03\x01 this is not HTTP at all\r\n\r\n", ProxyAction::keep}, 1},
      {"oversized head", {oversized_head, ProxyAction::keep}, 1},
      {"oversized body",
       {"HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"a\"\r\nContent-Length: "
        "4000000000\r\n\r\n",
        ProxyAction::keep},
       1},
      {"chunked",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", ProxyAction::keep},
       1},
      {"lying length then close",
       {"HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"a\"\r\nContent-Length: "
        "100\r\n\r\nshort",
        ProxyAction::close},
       4},
      {"cut status line", {"HTTP/1.1 200 Conn", ProxyAction::close}, 4},
      {"reset", {"", ProxyAction::reset}, 4},
      {"close after every request", {"", ProxyAction::close}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    list()->clear();
    ProxyAction action = c.action;
    ScriptedHttpProxy proxy([action](const ProxyRequest&) { return action; });
    UseProxy(proxy);
    TunnelSocket* socket = ConnectTo();
    ASSERT_TRUE(WaitFor([&] { return socket->errors > 0; }, 15000));
    EXPECT_EQ(socket->connected, 0);
    EXPECT_EQ(proxy.connections(), c.connections);
    OnLoop([&] { EXPECT_EQ(socket->getProxyHandler(), nullptr); });
  }
}

TEST_F(HttpHandlerTest, SilentProxyCanBeClosed) {
  ScriptedHttpProxy proxy([](const ProxyRequest&) { return ProxyAction{"", ProxyAction::silent}; });
  UseProxy(proxy);
  TunnelSocket* socket = ConnectTo();
  ASSERT_TRUE(WaitFor([&] { return proxy.requests().size() == 1; }, 10000));
  std::shared_ptr<HXZTcpProxyHandler> layer = socket->getProxyHandler();
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(layer->GetState(), HXZTcpProxyHandler::stateNegotiating);
  socket->Close(true);
  OnLoop([] {});
  EXPECT_EQ(socket->connected, 0);
  EXPECT_EQ(socket->errors, 0);
}

TEST_F(HttpHandlerTest, HelperAnsweringInsideTheCallIsUsedAndCached) {
  ScriptedHttpProxy proxy([](const ProxyRequest& request) {
    if (request.headers.count("proxy-authorization") == 0) {
      return ProxyAction{ScriptedHttpProxy::Answer407({"Basic realm=\"a\""})};
    }
    return ProxyAction{kEstablished, ProxyAction::silent};
  });
  UseProxy(proxy);
  auto helper = InstallHelper(TestProxyAuthHelper::answerInside);
  TunnelSocket* first = ConnectTo();
  ASSERT_TRUE(Finished(first));
  EXPECT_EQ(first->connected, 1);
  // A new session for the same proxy (the old one dropped) takes the cached answer.
  proxyConfig()->clearAuthSession();
  TunnelSocket* second = ConnectTo();
  ASSERT_TRUE(Finished(second));
  EXPECT_EQ(second->connected, 1);
  EXPECT_EQ(helper->requests, 1);
  EXPECT_EQ(proxy.requests().back().headers.at("proxy-authorization"),
            "Basic YWxpY2U6d29uZGVyIGxhbmQ=");
}

TEST_F(HttpHandlerTest, WithoutHelperA407Fails) {
  ScriptedHttpProxy proxy([](const ProxyRequest&) {
    return ProxyAction{ScriptedHttpProxy::Answer407({"Basic realm=\"a\""})};
  });
  UseProxy(proxy);
  TunnelSocket* socket = ConnectTo();
  ASSERT_TRUE(WaitFor([&] { return socket->errors > 0; }, 10000));
  EXPECT_EQ(proxyConfig()->getAuthSession(), nullptr);
}

}  // namespace
}  // namespace hx::testing
