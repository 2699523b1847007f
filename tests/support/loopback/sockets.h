// Helpers for servers of tests that must end a connection abruptly from inside a request
// handler: find the socket of a connection by its two ports, and reset or close it. Safe to call
// from the handler's own thread while the server keeps its descriptor.
#pragma once

namespace plumtide::testsupport {

// The descriptor of the connected TCP socket whose local and peer ports are these, or -1.
int FindConnectionSocket(int local_port, int remote_port);

// Sends a TCP reset: the peer sees "connection reset". The descriptor stays valid (it then
// refers to an unconnected socket) so that its owner can close it as usual.
void ResetConnection(int fd);

// Ends both directions with an orderly close: the peer sees the end of the stream.
void CloseConnection(int fd);

}  // namespace plumtide::testsupport
