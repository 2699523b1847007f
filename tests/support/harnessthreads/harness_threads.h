// The threads of the doubles that serve a program inside its own test or bench process (the
// Cloudflare API emulator, the forwarder in front of workerd): each marks itself once, and their
// processor time, ended threads included, can be read apart from the program's. Safe to call
// from any thread.
#pragma once

namespace plumtide::testsupport {

// Counts the calling thread as the harness's from its start to its end, and names it `name`
// (at most 15 characters) for profiles. Later calls on the same thread do nothing.
void MarkHarnessThread(const char* name);

// Processor seconds (user and system) used so far by every thread marked so far: the live
// ones, and the ended ones up to their end.
double HarnessCPUSeconds();

}  // namespace plumtide::testsupport
