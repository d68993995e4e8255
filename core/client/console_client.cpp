/*
 * Builds, wires and tears down the client application object. The constructor registers the
 * thread's handler and takes the process-wide network loop and database manager. CreateApplication
 * then makes the shared state and the transport session, builds every service manager on that
 * session, connects their signals to this object's handlers, calls the platform hooks and opens
 * the remembered user's databases. The destructor first stops whatever can still call into the
 * object (the benchmark, the call-flow jobs and the avatar downloader), then frees the managers
 * and unhooks the shared state. The remaining methods are overridable defaults: the CPU meter, the
 * benchmark, a file-transfer stub and a chat version 2 engine that does nothing.
 */
#include "core/client/console_client.h"

#include <cstdlib>
#include <ctime>

#include "core/base/cpu_load.h"
#include "core/base/thread_base.h"
#include "core/chat/chat_engines.h"
#include "core/chat/chat_managers.h"
#include "core/client/best_media_format.h"
#include "core/client/protocol_constants.h"
#include "core/client/service_managers.h"
#include "core/conference/conf_manager.h"
#include "core/conference/desktop_remote_control.h"
#include "core/contacts/contact_managers.h"
#include "core/contacts/groups/groups_manager.h"
#include "core/contacts/history/last_calls.h"
#include "core/contacts/phones/phones_storage.h"
#include "core/media/format/media_format_adapter.h"
#include "core/media/format/sys_benchmark.h"
#include "core/net/loop/zserver.h"
#include "core/storage/db_manager.h"
#include "core/wire/client_caps.h"

HXConsoleClient::HXConsoleClient() {
  HXThreadBase::TLSRegisterHandler();
  // The loop is process-wide and is made only when none exists yet. The pointer is kept but never
  // deleted by this object.
  m_server = HXZServer::installNetworkManager();
  m_dbManager = HX_DBManager::instance();
}

HXConsoleClient::~HXConsoleClient() {
  // Before anything goes: a result emitted now would be saved into a database about to be
  // destroyed and reach the platform's hook of a subclass already gone.
  StopSysBenchmark();
  // The call flow's jobs call into this object and its managers.
  stopConfHelperJobs();
  // The downloader's tasks call into this object.
  if (m_fsm != nullptr) m_fsm->stopAvatarDownloader(true);
  // Runs before the shared managers are reset. It deletes the client manager, the one manager held
  // by raw pointer, and destroys the process-wide database manager, so the next client object
  // takes a new one.
  cleanManagers();
  // Reverse order of the fields; each manager leaves the service table first.
  m_torrentManager.reset();
  m_phones.reset();
  m_groups.reset();
  m_lastCalls.reset();
  m_mediaFormatAdapter.reset();
  m_bestMediaFormat.reset();
  // The raw alias is cleared before its owner is reset, so confManager() never hands out a
  // conference manager that is being destroyed.
  m_confManagerPtr = nullptr;
  m_confManager.reset();
  m_benchmark.reset();
  m_contactCache.reset();
  m_desktopManager.reset();
  m_contactsManager.reset();
  m_presenceManager.reset();
  m_chatV2Manager.reset();
  m_chatManager.reset();
  // The shared state's signals point at this object; the transport part still points at the
  // shared state (its session data) until the base is gone, but no longer uses it.
  if (m_fsmRef) {
    m_fsmRef->stateChanged.DisconnectAll();
    m_fsmRef->peerNameUpdated.DisconnectAll();
    m_fsmRef->propertiesUpdated.DisconnectAll();
    // The shared state stops forwarding manager-holder calls to this object's helper part.
    m_fsmRef->setManagerHolder(nullptr);
  }
  // m_fsm and m_fsmRef are cleared only after the base is detached. Any other owner of the shared
  // state keeps it alive past this point.
  setFSMShared(nullptr);
  m_fsm = nullptr;
  m_fsmRef.reset();
}

void HXConsoleClient::cleanManagers() {
  // Both pointers are nulled after freeing, so clientManager() and dbManager() never answer a
  // freed object.
  delete m_clientManager;
  m_clientManager = nullptr;
  HX_DBManager::destroy(m_dbManager);
  m_dbManager = nullptr;
}

void HXConsoleClient::CreateApplication() {
  // Seeds the C random generator with the current time, once per application.
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  UpdateEnvironment();
  const char* dir = GetWorkingDir();
  // A null working directory from the platform is stored as an empty string.
  HXFSMShared::Env()->SetWorkingDir(dir != nullptr ? dir : "");

  // m_fsmRef owns the shared state. m_fsm is the raw alias that the accessors and managers
  // receive.
  m_fsmRef = std::make_shared<HXFSMShared>();
  m_fsm = m_fsmRef.get();
  // The explicit cast picks the helper base, since this object also derives from the transport
  // manager.
  m_fsm->setManagerHolder(static_cast<HX_ConferenceHelper*>(this));

  m_fsm->SetAppName(GetAppName());
  m_fsm->SetAppVersion(GetAppVersion());
  m_fsm->SetClientType(GetClientType());
  m_fsm->SetAudioPlatformType(GetAudioPlatform());

  m_fsm->stateChanged.Connect(this, &HXConsoleClient::OnFSMStateChanged);
  m_fsm->peerNameUpdated.Connect(this, &HXConsoleClient::OnUpdatePeerIdCache);
  m_fsm->propertiesUpdated.Connect(this, &HXConsoleClient::OnPropertiesUpdated);

  // The transport session must exist before any manager is built. Every manager below takes the
  // session captured on the next line.
  updateTransportManager(m_fsm);
  const std::shared_ptr<HX_TransportSession> session = transport();

  UpdateDebugTuningManager();

  m_mediaFormatAdapter = std::make_shared<HX_MediaFormatManagerAdapter>();
  m_chatManager = std::make_shared<HX_ChatManager>(session, m_fsm);
  m_chatV2Manager = std::make_shared<HX_ChatV2Manager>(session, m_fsm, GetChatV2());
  // Made before the desktop manager, which is handed it.
  m_confManager = std::make_shared<HX_ConfManager>(CONFERENCE_SRV, session, m_fsm);
  m_desktopManager = std::make_shared<HX_DesktopRemoteControlManager>(session, m_fsm, m_confManager);
  m_presenceManager = std::make_shared<HX_PresenceManager>(session, m_fsm);
  // Made before the contacts manager, which is handed it.
  m_contactCache = std::make_shared<HX_GrossBuchCache>();
  m_contactsManager = std::make_shared<HX_ContactsManager>(session, m_fsm, m_contactCache);
  m_bestMediaFormat = std::make_shared<HX_BestMediaFormat>();
  // CreateSysBenchmark is a hook and may answer null; the connection below checks for that.
  m_benchmark = CreateSysBenchmark();
  m_lastCalls = std::make_shared<HX_LastCalls>();
  m_groups = std::make_shared<HX_GroupsManager>();
  m_phones = std::make_shared<HX_PhonesStorage>();
  m_torrentManager = std::make_shared<HX_TorrentManager>(session, m_fsm, FileTransfer());
  // The only manager held by raw pointer; cleanManagers deletes it.
  m_clientManager = new HX_ClientManager(session, m_fsm);

  HX_ContactsManager* contacts = m_contactsManager.get();
  contacts->groupsBeginUpdate.Connect(this, &HXConsoleClient::OnGroupsBeginUpdate);
  contacts->groupsEndUpdate.Connect(this, &HXConsoleClient::OnGroupsEndUpdate);
  contacts->groupArrived.Connect(this, &HXConsoleClient::OnGroupArrived);
  contacts->groupDeleted.Connect(this, &HXConsoleClient::OnGroupDeleted);
  contacts->phonesBeginUpdate.Connect(this, &HXConsoleClient::OnPhonesBeginUpdate);
  contacts->phonesEndUpdate.Connect(this, &HXConsoleClient::OnPhonesEndUpdate);
  contacts->phoneArrived.Connect(this, &HXConsoleClient::OnPhoneArrived);
  contacts->searchBeginUpdate.Connect(this, &HXConsoleClient::OnSearchBeginUpdate);
  contacts->searchEndUpdate.Connect(this, &HXConsoleClient::OnSearchEndUpdate);
  contacts->searchResult.Connect(this, &HXConsoleClient::OnSearchResult);
  contacts->lStatusBeginUpdate.Connect(this, &HXConsoleClient::OnLStatusBeginUpdate);
  contacts->lStatusArrived.Connect(this, &HXConsoleClient::OnLStatusArrived);
  contacts->lStatusEndUpdate.Connect(this, &HXConsoleClient::OnStatusListEnd);
  contacts->avatarArrived.Connect(this, &HXConsoleClient::OnAvatarArrived);
  contacts->avatarNotChanged.Connect(this, &HXConsoleClient::OnAvatarNotChanged);

  m_clientManager->directAcceptSignal.Connect(static_cast<HX_ConferenceHelper*>(this),
                                              &HX_ConferenceHelper::OnTryAcceptDirect);

  if (m_benchmark) {
    // The connection is kept so that StopSysBenchmark can drop it before it terminates and waits
    // for the benchmark.
    m_benchmarkConnection =
        m_benchmark->resultSignal.Connect(this, &HXConsoleClient::_OnSysBenchmarkComplete);
  }

  m_lastCalls->confTypeRequest.Connect(this, &HXConsoleClient::OnGetConfType);
  m_torrentManager->sendFileMessageSignal.Connect(this, &HXConsoleClient::OnSendFileMessage);
  m_torrentManager->sendFileGroupMessageSignal.Connect(this, &HXConsoleClient::OnSendFileGroupMessage);
  m_torrentManager->saveUploadSignal.Connect(this, &HXConsoleClient::OnSaveUpload);

  // Needs m_lastCalls, made above, because the call history subscribes to the conference signals.
  _UpdateConferenceManager();

  // Platform hooks, called only once every manager exists and is wired.
  UpdateLoginManager();
  UpdatePresenceManager();
  UpdateContactsManager();
  UpdateChatManager();
  UpdateNetConfigManager();

  // Opened last, so every manager exists when the remembered user's databases load.
  openUserDb();
}

void HXConsoleClient::_UpdateConferenceManager() {
  // The alias is refreshed from the owning pointer on every call.
  m_confManagerPtr = m_confManager.get();
  HX_ConfManager* cm = m_confManagerPtr;
  if (cm == nullptr) return;
  // Drops every earlier connection, so calling this again leaves each handler connected once.
  cm->ResetSignals();
  auto* helper = static_cast<HX_ConferenceHelper*>(this);
  HX_LastCalls* calls = m_lastCalls.get();

  cm->conferenceCreated.Connect(helper, &HX_ConferenceHelper::OnConferenceCreated);
  cm->conferenceDeleted.Connect(helper, &HX_ConferenceHelper::OnConferenceDeleted);
  cm->conferenceJoinResult.Connect(this, &HXConsoleClient::OnConferenceJoinResult);
  // AcceptReceivedSignal, InviteReceivedSignal and conferenceDeleted each get two handlers here:
  // this object or its helper part, plus the call history.
  cm->AcceptReceivedSignal.Connect(this, &HXConsoleClient::OnAccept);
  cm->PrepareCapsSignal.Connect(this, &HXConsoleClient::OnPrepareCaps);
  cm->ClientCapsReceivedSignal.Connect(this, &HXConsoleClient::OnClientCapsReceived);
  cm->RoleEventSignal.Connect(helper, &HX_ConferenceHelper::OnRoleEventOccured);
  cm->RestrictBitrateSignal.Connect(this, &HXConsoleClient::OnRestrictBitrateReceived);
  cm->ReqInviteReceivedSignal.Connect(calls, &HX_LastCalls::OnReqInviteReceived);
  cm->AcceptSentSignal.Connect(calls, &HX_LastCalls::OnAcceptSent);
  cm->AcceptReceivedSignal.Connect(calls, &HX_LastCalls::OnAcceptReceived);
  cm->JoinReceivedSignal.Connect(calls, &HX_LastCalls::OnJoinReceived);
  cm->JoinSentSignal.Connect(calls, &HX_LastCalls::OnJoinSent);
  cm->InviteSentSignal.Connect(calls, &HX_LastCalls::OnInviteSent);
  cm->InviteToMultiSentSignal.Connect(calls, &HX_LastCalls::OnInviteToMultiSent);
  cm->InviteReceivedSignal.Connect(calls, &HX_LastCalls::OnInviteReceived);
  cm->InviteReceivedSignal.Connect(helper, &HX_ConferenceHelper::OnInviteReceived);
  cm->InviteToMultiReceivedSignal.Connect(calls, &HX_LastCalls::OnInviteToMultiReceived);
  cm->conferenceDeleted.Connect(calls, &HX_LastCalls::OnConferenceDeleted);
  cm->ReqInviteSentSignal.Connect(calls, &HX_LastCalls::OnReqInviteSent);
  cm->RejectSentSignal.Connect(calls, &HX_LastCalls::OnRejectSent);
  cm->UpdateConnectionInfoSignal.Connect(this, &HXConsoleClient::OnUpdateConnectionInfo);

  // Asks the hook for a meter on every call, so a repeated wiring hands the store a new one.
  cm->setCpuLoadMeasurer(GetCpuLoadMeasurer());
  UpdateConferenceManager();
  // Both conference-count listeners are registered only after the platform hook has run.
  initTransportManagerConfStorageListener();
  initConfHelperConfStorageListener();
}

// False when there is no network loop; otherwise the loop's own Wait4Done answer.
bool HXConsoleClient::Wait() { return m_server != nullptr && m_server->Wait4Done(); }

HX_ProxyList* HXConsoleClient::createOrGetProxyList() {
  // Null when there is no network loop.
  return m_server != nullptr ? m_server->acquireProxyList() : nullptr;
}

std::shared_ptr<HXCpuLoad> HXConsoleClient::GetCpuLoadMeasurer() { return HXCpuLoad::Create(); }

std::shared_ptr<HX_SysBenchmark> HXConsoleClient::CreateSysBenchmark() {
  return std::make_shared<HX_SysBenchmark>();
}

void HXConsoleClient::StopSysBenchmark() {
  // Disconnected first, even when there is no benchmark, so that any later emission reaches no
  // handler.
  m_benchmarkConnection.Disconnect();
  if (!m_benchmark) return;
  // Terminate rather than Release: a measurement that ends after a Release still emits. Wait also
  // covers an emission already under way, which the disconnection above does not stop.
  m_benchmark->Terminate();
  m_benchmark->Wait();
}


std::shared_ptr<HX_FileTransfer> HXConsoleClient::FileTransfer() const {
  // A new stub on every call. CreateApplication asks once and gives it to the torrent manager.
  return std::make_shared<HX_FileTransferStub>();
}

std::shared_ptr<HX_ChatV2Interface> HXConsoleClient::GetChatV2() const {
  // The chat version 2 engine that does nothing: no chat is ever made, callbacks are never
  // called and nothing is stored.
  class chat_v2_stub : public HX_ChatV2Interface {
   public:
    int32_t MakeChatSystem(std::string_view, std::string_view, std::unique_ptr<hx::chatv2::TransportChannel>,
                           hx::chatv2::SystemCallback) override {
      // Answers 0 and builds nothing. The transport channel passed in by value is destroyed when
      // the call returns, and the callback is dropped.
      return 0;
    }
    void DestroyChat() override {}
    std::vector<hx::chatv2::Context> GetAllMyPersonalContexts() override { return {}; }
    hx::chatv2::Context GetGlobalContext(const std::string&) override { return {}; }
    std::vector<hx::chatv2::Message> GetMessages(const std::string&, const std::string&, uint32_t) override {
      return {};
    }
    std::vector<hx::chatv2::Message> GetUndeliveredMessagesByChatId(const std::string&) override {
      return {};
    }
    void CreateChat(int32_t, const std::string&, hx::chatv2::ResultCallback) override {}
    void InviteToChat(const std::string&, const std::string&, hx::chatv2::ResultCallback) override {}
    void AddParticipant(const std::string&, const std::string&, hx::chatv2::ResultCallback) override {}
    void RemoveParticipant(const std::string&, const std::string&, hx::chatv2::ResultCallback) override {}
    void SendTextMessage(const std::string&, const std::string&, hx::chatv2::ResultCallback) override {}
    void SendP2PTextMessage(const std::string&, const std::string&, hx::chatv2::ResultCallback) override {}
    void SetOnInviteCallBack(hx::chatv2::InviteCallback) override {}
    void SetOnInviteResponseCallBack(hx::chatv2::ResultCallback) override {}
    hx::chatv2::SlotHandle SetOnMsgRecvSlot(hx::chatv2::MessageCallback) override { return {}; }
    // The stub has no configuration to give, so it answers null.
    std::shared_ptr<hx::chatv2::Config> GetConfig() override { return nullptr; }
    void ResolveResult(const HX_Container&) override {}
  };
  return std::make_shared<chat_v2_stub>();
}

std::string HXConsoleClient::getUserLoginDomain() const {
  // The hook is not const, hence the cast.
  const char* defaultDomain = const_cast<HXConsoleClient*>(this)->GetAppDefaultDomain();
  if (defaultDomain == nullptr) return std::string();
  const std::string domain = getDomain();
  // With session domain "corp" and platform default "corp" the answer is "corp". With "home"
  // against "corp", or an empty session domain, the answer is "".
  return !domain.empty() && domain == defaultDomain ? domain : std::string();
}
