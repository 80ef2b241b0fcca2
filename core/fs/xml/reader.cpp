/*
 * Feeds one in-memory document to expat in a single call and turns expat's callbacks into calls on
 * the caller's Handler. A State on parse's stack is the user pointer of the callbacks and carries
 * the parser, the text and the depth counters they share. read passes its text on unchanged;
 * read_fragment first strips a byte order mark and an XML declaration and wraps the rest in a root
 * element, whose own start and end the callbacks hold back.
 */
#include "core/fs/xml/reader.hpp"

#include <climits>
#include <string>

#include <expat.h>

namespace jyr_core::fs::xml {

namespace {

struct State {
  XML_Parser parser;
  std::string_view doc;  // the text given to expat
  Handler* handler;
  int cdata_depth = 0;
  bool wrapped = false;  // a fragment inside a root element of our own, whose events are not passed on
  int depth = 0;
};

void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char**) {
  auto* s = static_cast<State*>(user);
  // The element met at depth 0 is the added root. on_end counts down in step, so its matching end
  // is dropped too.
  if (s->wrapped && s->depth++ == 0) return;
  // The raw text of this tag tells "<a/>" from "<a>".
  bool self_closing = false;
  XML_Index at = XML_GetCurrentByteIndex(s->parser);
  int count = XML_GetCurrentByteCount(s->parser);
  // The position must lie inside the text and span two characters, or the substr calls would be
  // out of range; otherwise the element counts as not self-closing.
  if (at >= 0 && count >= 2 && static_cast<std::size_t>(at) + static_cast<std::size_t>(count) <= s->doc.size()) {
    std::string_view tag = s->doc.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(count));
    self_closing = tag.substr(tag.size() - 2) == "/>";
  }
  s->handler->start(local_name(name), self_closing);
}

void XMLCALL on_end(void* user, const XML_Char* name) {
  auto* s = static_cast<State*>(user);
  if (s->wrapped && --s->depth == 0) return;
  s->handler->end(local_name(name));
}

void XMLCALL on_text(void* user, const XML_Char* data, int len) {
  auto* s = static_cast<State*>(user);
  if (s->cdata_depth > 0 || len <= 0) return;
  s->handler->text(std::string_view(data, static_cast<std::size_t>(len)));
}

void XMLCALL on_cdata_start(void* user) { ++static_cast<State*>(user)->cdata_depth; }
void XMLCALL on_cdata_end(void* user) { --static_cast<State*>(user)->cdata_depth; }

}  // namespace

std::string_view local_name(std::string_view qualified) {
  std::size_t colon = qualified.rfind(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

namespace {

bool parse(std::string_view document, Handler& handler, bool wrapped) {
  // XML_Parse takes the length as an int.
  if (document.size() > static_cast<std::size_t>(INT_MAX)) return false;
  // The text is UTF-8 already, whatever its declaration says; no namespace processing, so names
  // arrive with their prefixes and local_name strips them.
  XML_Parser parser = XML_ParserCreate("UTF-8");
  if (!parser) return false;
  State state{parser, document, &handler};
  state.wrapped = wrapped;
  XML_SetUserData(parser, &state);
  XML_SetElementHandler(parser, on_start, on_end);
  XML_SetCharacterDataHandler(parser, on_text);
  XML_SetCdataSectionHandler(parser, on_cdata_start, on_cdata_end);
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  bool ok = XML_Parse(parser, document.data(), static_cast<int>(document.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return ok;
}

}  // namespace

bool read(std::string_view document, Handler& handler) { return parse(document, handler, false); }

bool read_fragment(std::string_view fragment, Handler& handler) {
  std::string_view rest = fragment;
  if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);
  // XML allows a declaration at the very start only, and "<r>" is about to be put there. A
  // declaration that never closes fails the read.
  if (rest.substr(0, 5) == "<?xml") {
    std::size_t end = rest.find("?>");
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end + 2);
  }
  std::string wrapped;
  // 7 is "<r>" plus "</r>".
  wrapped.reserve(rest.size() + 7);
  wrapped += "<r>";
  wrapped += rest;
  wrapped += "</r>";
  return parse(wrapped, handler, true);
}

}  // namespace jyr_core::fs::xml
