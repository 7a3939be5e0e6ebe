// The JSON layer in one include: parser, content and value trees, descriptions, the generic
// reader and writers, command-argument wrappers.
#pragma once

#include "platform/json/arguments.hpp"
#include "platform/json/codec.hpp"
#include "platform/json/content.hpp"
#include "platform/json/convert.hpp"
#include "platform/json/describe.hpp"
#include "platform/json/error.hpp"
#include "platform/json/input.hpp"
#include "platform/json/io.hpp"
#include "platform/json/parser.hpp"
#include "platform/json/value.hpp"
#include "platform/json/writer.hpp"
