#pragma once

// A streaming reader of the small XML documents that S3 and WebDAV servers send, on expat. It
// hands over element starts and ends by local name (the part after the last ':', so any
// namespace prefix works) and character data with entities resolved; comments, processing
// instructions, the document type and CDATA sections are skipped. No tree is built.
//
//   struct Names : xml::Handler { void start(std::string_view name, bool) override { ... } };
//   Names h;
//   bool whole = xml::read(body, h);  // false: the document broke off or is no XML

#include <string_view>

namespace jyr_core::fs::xml {

class Handler {
 public:
  virtual ~Handler() = default;
  // An element starts; `self_closing` for the "<name/>" form, which is followed by its end.
  virtual void start(std::string_view local_name, bool self_closing) { (void)local_name, (void)self_closing; }
  virtual void end(std::string_view local_name) { (void)local_name; }
  // A piece of character data (one text may come in several pieces).
  virtual void text(std::string_view data) { (void)data; }
};

// Reads the whole document (UTF-8, whatever its declaration says), calling the handler until the
// end or the first error. True when the document was read to its end without an error.
bool read(std::string_view document, Handler& handler);

// The same for a fragment: any number of elements and text side by side (the inside of one
// element cut out of a document), after an optional XML declaration.
bool read_fragment(std::string_view fragment, Handler& handler);

// The local name of a qualified name: the text after the last ':'.
std::string_view local_name(std::string_view qualified);

}  // namespace jyr_core::fs::xml
