#pragma once
// JSON for this system: untyped documents that keep numbers as their text
// (json_reader.h), and the writer with the escapes and float rule peers
// expect (json_writer.h).
#include "platform/json_reader.h"
#include "platform/json_writer.h"
