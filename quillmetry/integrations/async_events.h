// async_events.h
//
// The pieces of the asynchronous instrumentation that carry no Asio header, for adapters built on
// libraries that bring their own copy of Asio (cpprestsdk's Boost.Asio cannot share a source file
// with standalone Asio): pushing an event to the client's base queue and the patch switch of an
// asynchronous HTTP client. Thread safety: any thread.
#pragma once

#include <chrono>
#include <exception>
#include <functional>

#include "quillmetry/value.h"

namespace quillmetry::async {

// Pushes `event` with its `ts` to the facade's base queue; nothing while the client is not started.
void push_to_client(Value event);
double elapsed_ms(std::chrono::steady_clock::time_point since);
Value exception_brief(const std::exception_ptr& error);  // type, msg
Value current_context();

// What AsyncInstrumentation::patch_async_http_client runs: set by the adapter of an
// asynchronous HTTP client library.
void set_http_client_patch(std::function<void()> patch);

}  // namespace quillmetry::async
