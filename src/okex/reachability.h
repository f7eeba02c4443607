#pragma once
// Whether the exchange answers at all, for people: one line when its
// requests stop getting an answer, one when it answers again, and the time
// of the last answer for health checks. Any HTTP status is an answer; only
// a request that got none (no name, no connection, no reply in time) is not.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace okex {

// A request to `url` got an HTTP answer.
void NoteAnswered();
// A request to `url` got none; a cancel is not the exchange's doing and is
// not counted.
void NoteUnanswered(std::string_view url, const platform::Error& err);

// Steady-clock nanoseconds of the last answer; 0: none yet.
int64_t LastAnswerNanos();
// Steady-clock nanoseconds of the first request that went unanswered since
// the last answer; 0: answering (or nothing asked yet).
int64_t UnansweredSinceNanos();

// The reason in plain words: "could not resolve host", "connection
// refused", "no answer in time", ... (else the error's own message).
std::string PlainReason(const platform::Error& err);
// The host of a URL, without user, port or path.
std::string HostOf(std::string_view url);

// Forget everything (tests).
void ResetReachability();

}  // namespace okex
