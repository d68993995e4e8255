#pragma once
// HX_ConferenceConnectionFactory: chooses a media stream's transport from its conference and
// installs the matching connection handler and handshake manager into the stream:
//   - a multicast conference (type 6): UDP multicast through the server's relay;
//   - a group conference (type 5): TCP to the server;
//   - a call (type 0) with a selected peer: direct UDP when the peer's direct-connect type is 6,
//     TCP (direct to the peer or through the server, as the manager finds) otherwise.
// Anything else (another stream or conference type, a call without a peer) installs nothing.
//
// Threads: the caller holds the conference's lock (the peer and the trial count are read).

class HX_Conference;
class HX_MediaStreamBase;

class HX_ConferenceConnectionFactory {
 public:
  // True when a handler and a manager were installed; the stream owns both afterwards.
  static bool addConnectionHandler(HX_MediaStreamBase* stream, HX_Conference* conference);
};
