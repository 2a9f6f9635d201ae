// The load benchmark's merchant: a separate process on 127.0.0.1 that answers every request with
// a prepared, contract-valid answer, so that it is never what limits the client.
//
// It serves both bindings on one port: the REST operations below "/mp" and the MCP endpoint
// "/mcp" (initialize with a session id, the initialized notification, tools/call, and the DELETE
// that closes the session). Answers come from the example corpus compiled into the repository
// (contracts/mcpcorpus); only what must echo the request is filled in per request: the
// idempotency key of a refund and of an operation status, and the JSON-RPC id. One thread and
// epoll; keep-alive connections; an answer may be held back a fixed time, so that calls pile up
// and the client's memory per call in flight can be measured.
//
// It also writes the first request of each route, as it arrived (head and body), into a capture
// folder: the transport floor replays exactly those requests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace tallyvet::bench {

struct stubProcess {
  pid_t pid = -1;
  int port = 0;
};

// Forks the merchant; call before the process starts any thread. corpusDir is the folder of the
// example answers; an empty captureDir captures nothing. Exits the program on failure.
stubProcess startStub(const std::string& corpusDir, std::chrono::milliseconds hold,
                      const std::string& captureDir);

// Stops the merchant by its process id and reaps it.
void stopStub(const stubProcess& stub);

}  // namespace tallyvet::bench
