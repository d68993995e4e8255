#pragma once
// A video synchroniser that knows the sources registered with it, so that the peer program can
// tell how long the receive streams' frames wait in it: a call's video latency holds that wait,
// and a measurement of the latency needs it beside the figure.
//
// Thread safety: the set of sources has a lock of its own. A source leaves the set before the
// synchroniser lets go of it (and the receive stream destroys it only after that), so a source
// read under the lock is alive. The lock is never held while the base synchroniser's lock is
// taken.

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <set>

#include "core/media/video/receive/video_sync.h"

namespace hx::testing {

class PlayDelaySync : public CVideoSinc {
 public:
  void AddVideoSource(CVideoSource* source) override {
    if (source == nullptr) return;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_sources.insert(source);
    }
    CVideoSinc::AddVideoSource(source);
  }
  bool RemoveVideoSource(CVideoSource* source) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_sources.erase(source);
    }
    return CVideoSinc::RemoveVideoSource(source);
  }

  // The longest play delay of the registered sources' latest frames in ms; -1 without a source.
  int64_t PlayDelayMs() {
    std::lock_guard<std::mutex> lock(m_mutex);
    int64_t longest = -1;
    for (CVideoSource* source : m_sources) longest = std::max(longest, source->GetLastPlayDelay());
    return longest;
  }

 private:
  std::mutex m_mutex;
  std::set<CVideoSource*> m_sources;
};

}  // namespace hx::testing
