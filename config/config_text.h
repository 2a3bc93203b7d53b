// A configuration's text: how it is read, when it is usable as settings, and how it is written.
// Platform-neutral; the file store adds the files around it.
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

// Documents nested deeper than this are refused: writing one out and copying one both recurse once
// per level, and a file of a hundred thousand brackets would exhaust the stack.
constexpr std::size_t maxNestingDepth = 512;

// Every line of the stream without its line break, joined with nothing between them, so a raw
// line break inside a string simply disappears. The last line counts without a break after it.
std::string readJoinedLines(std::istream &in);

// True when the text-mode reader, which ends the file at its first Ctrl-Z byte, would leave text out:
// a Ctrl-Z followed by anything but more Ctrl-Z bytes, spaces, tabs, CR or LF. A Ctrl-Z at the very
// end is the old end-of-file mark and hides nothing.
bool ctrlZHidesText(const std::string &bytes);

// Levels of arrays and objects: 0 for a single value, 1 for [] or {}, 2 for [[]]. Walks the
// document without recursing.
std::size_t nestingDepth(const nlohmann::json &document);

// The text's settings reconciled with the defaults, or nothing when the text is not usable as
// settings: not exactly one JSON value, a root that is not an object, nesting deeper than
// maxNestingDepth, or a document that reconciliation refuses. Raises nothing of the JSON library's.
std::optional<nlohmann::json> settingsFromText(const std::string &text, const nlohmann::json &defaults);

// The store's layout: four spaces of indentation, members in key order, characters outside ASCII
// as UTF-8, no line break at the end. Raises nlohmann::json::type_error for a string that is not
// valid UTF-8.
std::string serialiseConfig(const nlohmann::json &document);
