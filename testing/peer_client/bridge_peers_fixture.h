#pragma once
// BridgePeersTest: client instances, each a peer program in a network namespace of its own joined
// to a bridge (testing/netns/run_in_bridge_netns.sh), logged in to the fake server that listens on
// the bridge. A test adds the services it plays beside the server in its own set-up.
//
// Runs only inside the bridge namespace wrapper (the environment it sets names the bridge address,
// the instance helper and the build folder). Thread safety: the test's own thread only.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/transport/transport_test_pki.h"
#include "testing/fake_server/fake_server.h"
#include "testing/fake_server/fake_services.h"
#include "testing/peer_client/peer_events.h"
#include "testing/peer_client/peer_process.h"
#include "testing/test_pki.h"
#include "testing/test_support.h"

namespace hx::testing {

class BridgePeersTest : public ::testing::Test {
 protected:
  static constexpr int kWaitMs = 30000;
  static constexpr char kAliceId[] = "alice@fake.example";
  static constexpr char kBobId[] = "bob@fake.example";
  // The instances' addresses on the bridge's network (run_in_bridge_netns.sh: 10.79.0.1/24).
  static constexpr char kAliceAddress[] = "10.79.0.11/24";
  static constexpr char kBobAddress[] = "10.79.0.12/24";

  // The secure fake server on the bridge with its services and an account for each of `logins`
  // (password "secret"). Called first in a test's set-up.
  void StartServer(std::initializer_list<const char*> logins) {
    // A peer that died must fail the test, not end it on a write to its closed input.
    signal(SIGPIPE, SIG_IGN);
    const char* binary = std::getenv("HX_BINARY_DIR");
    const char* bridge = std::getenv("HX_BRIDGE_IPV4");
    const char* helper = std::getenv("HX_INSTANCE_NETNS");
    ASSERT_TRUE(binary != nullptr && bridge != nullptr && helper != nullptr)
        << "run through ctest: the bridge namespace wrapper sets the network up";
    m_program = std::string(binary) + "/testing/hx_peer_client";
    m_bridge = bridge;
    m_helper = helper;
    TransportTestPki* pki = SharedTransportPki();
    ASSERT_NE(pki, nullptr) << "the openssl tool is needed for the test certificates";
    m_rootFile = m_dir.path() + "/root.pem";
    std::ofstream(m_rootFile) << pki->root.cert_pem;
    FakeServerOptions options;
    options.bind_address = m_bridge;
    options.connection.handshake_reply.secure = true;
    options.connection.secure_identity = pki->Identity(pki->server);
    m_server = std::make_unique<FakeServer>(options);
    std::string error;
    ASSERT_TRUE(m_server->Start(&error)) << error;
    m_services = std::make_unique<FakeServices>(*m_server, "fake#vcs");
    m_services->SetSendConfigurationAfterLogin(false);
    for (const char* login : logins) {
      FakeAccount account;
      account.login = login;
      account.password = "secret";
      m_services->AddAccount(account);
    }
  }
  // Ends every peer program; a sanitizer report in one fails the test. A test's tear-down calls
  // it before it drops the services the programs talk to.
  void FinishPeers() {
    for (auto& [login, peer] : m_peers) {
      EXPECT_NE(peer->Finish(), PeerProcess::kSanitizerStatus) << login << ": sanitizer report";
    }
    m_peers.clear();
  }
  void TearDown() override {
    FinishPeers();
    m_services.reset();
    m_server.reset();
  }

  // Starts the peer program as `login` in a namespace of its own named `name` with `address`,
  // following `script`, with `extra` arguments; waits until it is logged in.
  PeerProcess& Peer(const std::string& name, const std::string& address, const std::string& login,
                    const std::string& script, const std::vector<std::string>& extra = {}) {
    auto peer = std::make_unique<PeerProcess>();
    std::vector<std::string> arguments = {
        "run", name, address, m_program,
        "--host", m_bridge,
        "--port", std::to_string(m_server->port()),
        "--login", login,
        "--password", "secret",
        "--root", m_rootFile,
        "--dir", m_dir.path() + "/" + login,
        "--script", script,
        "--short-timers"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    EXPECT_TRUE(peer->Start(m_helper, arguments));
    EXPECT_TRUE(peer->WaitLine("EVENT logged-in", kWaitMs)) << Dump(*peer);
    m_peers.emplace_back(login, std::move(peer));
    return *m_peers.back().second;
  }
  // The program started as `login`.
  PeerProcess& PeerOf(const std::string& login) const {
    for (const auto& [started, peer] : m_peers) {
      if (started == login) return *peer;
    }
    throw std::out_of_range(login + " has no program");
  }
  // The next event of `peer` starting with `prefix`, as words; fails the test when none comes.
  static std::vector<std::string> Next(PeerProcess& peer, const std::string& prefix) {
    std::string line;
    EXPECT_TRUE(peer.WaitLine("EVENT " + prefix, kWaitMs, &line)) << prefix << "\n" << Dump(peer);
    return EventWords(line);
  }
  // What `peer` received of each kind so far: "KIND COUNT FIRST LAST MISSING DISORDER" as
  // numbers (the latencies left out).
  struct Delivered {
    std::vector<long> video;
    std::vector<long> audio;
    bool operator==(const Delivered& other) const {
      return video == other.video && audio == other.audio;
    }
  };
  // Each of `senders` hands in 30 video frames of 4096 bytes and 50 audio frames of 160 bytes;
  // waits until every run ended, none refused.
  static void HandInFrames(std::initializer_list<PeerProcess*> senders) {
    for (PeerProcess* sender : senders) {
      ASSERT_TRUE(sender->Send("frames video 30 4096"));
      ASSERT_TRUE(sender->Send("frames audio 50 160"));
    }
    for (PeerProcess* sender : senders) {
      // Each kind on its own thread: the two runs end in either order.
      EXPECT_TRUE(WaitFor(
          [&] {
            return sender->Saw("EVENT ran frames video 30") &&
                   sender->Saw("EVENT ran frames audio 50");
          },
          kWaitMs))
          << Dump(*sender);
      EXPECT_FALSE(sender->Saw("EVENT frames-refused")) << Dump(*sender);
    }
  }
  static Delivered Received(PeerProcess& peer) {
    Delivered delivered;
    EXPECT_TRUE(peer.Send("received"));
    const auto numbers = [](const std::vector<std::string>& words) {
      std::vector<long> values;
      for (size_t i = 2; i < std::min<size_t>(7, words.size()); ++i) {
        values.push_back(std::atol(words[i].c_str()));
      }
      return values;
    };
    delivered.video = numbers(Next(peer, "received video"));
    delivered.audio = numbers(Next(peer, "received audio"));
    return delivered;
  }

  TempDir m_dir;
  std::string m_program;
  std::string m_bridge;
  std::string m_helper;
  std::string m_rootFile;
  std::unique_ptr<FakeServer> m_server;
  std::unique_ptr<FakeServices> m_services;
  // Each program with the login it was started as, in start order.
  std::vector<std::pair<std::string, std::unique_ptr<PeerProcess>>> m_peers;
};

}  // namespace hx::testing
