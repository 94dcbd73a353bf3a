// Presets as the filter's MLT properties, and the filter put on a clip of an editor's project.
#include "kvhost/frei0r/mlt_project.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "kvhost/engine/whole_file.h"

namespace kvhost::frei0r {
namespace {

// Seventeen significant digits are enough for a double to read back as the same double, so 0.1 is
// written as 0.10000000000000001. The longest such text, with sign and exponent, stays well under
// 40 characters.
std::string Exact(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// The control's value once `text` is set on a copy of the registry (as a render sets it).
std::optional<kv::ParamRecord> ValueOf(const ControlRegistry& controls, const std::string& name,
                                       const std::string& text, std::string* error) {
  // Each call starts from the caller's registry, which stays untouched, so the value of one key
  // cannot leak into the next.
  ControlRegistry trial = controls;
  if (std::string e = trial.Set(name, text); !e.empty()) {
    *error = e;
    return std::nullopt;
  }
  // Find is dereferenced unchecked: callers pass only names they have already found in the same
  // registry.
  return trial.Find(name)->current;
}

// A choice as the editors' pages spell it: "Soft Light" is soft-light, "Size & Feather To
// Magnification" size-feather-to-magnification.
std::string EditorSpelling(const std::string& choice) {
  std::string out;
  // A separator is only remembered here and written when the next letter or digit arrives. So the
  // " & " in "Size & Feather" becomes one hyphen, and leading or trailing signs leave none. Bytes
  // outside ASCII count as separators too.
  bool gap = false;
  for (char c : choice) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!word) {
      gap = !out.empty();
      continue;
    }
    if (gap) out += '-';
    gap = false;
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return out;
}

// One parameter's value from the control's record: a number in [0, 1], or a choice's name.
std::string ParameterValue(const Parameter& p, const Control& c, const kv::ParamRecord& record,
                           int32_t width, int32_t height, std::vector<std::string>* notes) {
  // A popup's value counts from 1, so value 1 is choices[0]. A value outside the list gives an
  // empty text instead of reading past the end.
  if (p.type == ParamTypeString) {
    const int32_t n = record.u.popup.value;
    return n >= 1 && n <= static_cast<int32_t>(c.choices.size()) ? EditorSpelling(c.choices[n - 1])
                                                                 : "";
  }
  const kv::Fixed16 raw = p.kind == kv::KindPoint
                              ? (p.axis == Axis::X ? record.u.point.x : record.u.point.y)
                              : record.u.slider.value;
  // The share written to the project is turned back into control units with the function the
  // filter itself uses on a frame. A difference means the filter cannot hit the preset's value
  // exactly at this frame size, and that is noted, not treated as an error.
  const double unit = UnitFromValue(p, raw, width, height);
  const kv::Fixed16 back = ValueFromUnit(p, unit, width, height);
  if (back != raw) {
    const std::string line = c.name + " " + FixedText(raw) + " is written as " + FixedText(back) +
                             ", the nearest the filter gives on a " + std::to_string(width) + "x" +
                             std::to_string(height) + " frame";
    // Only the last note is compared, which suffices while one control's notes come in a row: a
    // control keyed over hundreds of frames is noted once, with the first value that differed.
    if (notes->empty() || notes->back().rfind(c.name + " ", 0) != 0) notes->push_back(line);
  }
  return Exact(unit);
}

}  // namespace

// Walks the parameters in their given order and writes one property for each that has a control in
// the registry: a plain value, or a list of keys in MLT's animation syntax. Width and height must
// be the project's, since shares of the frame are computed from them. On a value the registry
// refuses, the result is empty and *error holds the reason.
std::vector<FilterProperty> PropertiesForPreset(const std::vector<Parameter>& params,
                                                const ControlRegistry& controls,
                                                const engine::Animation& animation, int32_t width,
                                                int32_t height, std::vector<std::string>* notes,
                                                std::string* error) {
  std::vector<FilterProperty> out;
  for (const Parameter& p : params) {
    // A superseded parameter must stay unwritten: once the host sets it, Instance::Governing may
    // let it win over the parameter that replaced it.
    if (p.control.empty() || p.supersededBy >= 0) continue;  // the preset keys; old names
    const Control* c = controls.Find(p.control);
    if (c == nullptr) continue;
    const engine::Track* track = animation.FindTrack(p.control);
    // A track whose first key has no frame is a constant. Only the first key is looked at, so a
    // track needs at least one key, and the keys after a framed first one must have frames as
    // well.
    const bool keyed = track != nullptr && track->keys.front().frame.has_value();
    if (!keyed) {
      // A constant, or what a render gives a control nobody set (a point: the layer's middle).
      kv::ParamRecord record = c->current;
      record.u = c->received.u;
      if (p.kind == kv::KindPoint) record.u.point = DefaultPointOnLayer(*c, width, height);
      if (track != nullptr) {
        const std::optional<kv::ParamRecord> set =
            ValueOf(controls, p.control, track->keys.front().value, error);
        // Properties gathered so far are dropped, so a caller never gets part of a preset.
        if (!set) return {};
        record = *set;
      }
      out.push_back({p.name, ParameterValue(p, *c, record, width, height, notes)});
      continue;
    }
    std::string keys;
    if (p.type == ParamTypeString) {
      for (const engine::Key& k : track->keys) {  // choices hold their key until the next
        const std::optional<kv::ParamRecord> set = ValueOf(controls, p.control, k.value, error);
        if (!set) return {};
        // In MLT "|=" marks a discrete key, which holds until the next one. Keys at frames 0 and
        // 12 give "0|=soft-light;12|=screen", and nothing is interpolated between two names.
        keys += (keys.empty() ? "" : ";") + std::to_string(*k.frame) +
                "|=" + ParameterValue(p, *c, *set, width, height, notes);
      }
    } else {
      // Numbers get a key on every frame from the first key to the last, so the curve is the one
      // the animation computes and not MLT's own interpolation. Keys at frames 10 and 13 write
      // four entries: 10, 11, 12 and 13. The text therefore grows with the length of the
      // animation.
      for (int64_t f = *track->keys.front().frame; f <= *track->keys.back().frame; ++f) {
        std::string text;
        // ValuesAt answers for the whole animation, so this control's value is picked out by name.
        for (const engine::ControlValue& v : animation.ValuesAt(f)) {
          if (v.name == track->name) text = v.value;
        }
        const std::optional<kv::ParamRecord> set = ValueOf(controls, p.control, text, error);
        if (!set) return {};
        keys += (keys.empty() ? "" : ";") + std::to_string(f) + "=" +
                ParameterValue(p, *c, *set, width, height, notes);
      }
    }
    out.push_back({p.name, keys});
  }
  return out;
}

namespace {

using Document = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;

// xmlGetProp returns an allocated copy that has to be released with xmlFree. A missing attribute
// and an empty one both come back as empty text.
std::string Attribute(xmlNode* node, const char* name) {
  xmlChar* v = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  std::string out = v ? reinterpret_cast<const char*>(v) : "";
  xmlFree(v);
  return out;
}

// The type is tested first because text and comment nodes carry names too. Namespaces are not
// compared.
bool Named(xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE &&
         xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// The text of a child <property name="...">, or empty.
std::string Property(xmlNode* node, const std::string& name) {
  // Only direct children are searched and the first match wins, so a filter's mlt_service inside a
  // producer is not taken for the producer's own.
  for (xmlNode* c = node->children; c; c = c->next) {
    if (Named(c, "property") && Attribute(c, "name") == name) {
      xmlChar* v = xmlNodeGetContent(c);
      std::string out = v ? reinterpret_cast<const char*>(v) : "";
      xmlFree(v);
      return out;
    }
  }
  return {};
}

// The value goes in through xmlNodeAddContent, which takes raw text and leaves escaping to the
// writer. xmlNewChild would read an "&" in its content argument as the start of an entity.
void AddProperty(xmlNode* filter, const std::string& name, const std::string& value) {
  xmlNode* p = xmlNewChild(filter, nullptr, reinterpret_cast<const xmlChar*>("property"), nullptr);
  xmlNodeAddContent(p, reinterpret_cast<const xmlChar*>(value.c_str()));
  xmlNewProp(p, reinterpret_cast<const xmlChar*>("name"),
             reinterpret_cast<const xmlChar*>(name.c_str()));
}

// Visits a node before its children, and the siblings after it in document order. The next sibling
// is read after the visit, so a visitor must not unlink or free the node it is given; the callers
// here only collect.
void Walk(xmlNode* node, const std::function<void(xmlNode*)>& visit) {
  for (xmlNode* c = node; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    visit(c);
    Walk(c->children, visit);
  }
}

// A producer of a file (not the editors' black or colour producers).
bool IsClip(xmlNode* producer) {
  const std::string service = Property(producer, "mlt_service");
  const std::string resource = Property(producer, "resource");
  return !resource.empty() && service != "color" && service != "colour" &&
         service.rfind("frei0r.", 0) != 0;
}

// Returns a null document with *error set on failure. The parser's own messages are silenced, so
// that line is what the user sees, and NONET keeps it from fetching anything over the network.
Document Read(const std::string& path, std::string* error) {
  if (std::string kind = engine::SpecialFileKind(path); !kind.empty()) {
    *error = path + " is " + kind + ", not a project file";
    return Document(nullptr, xmlFreeDoc);
  }
  // Blanks dropped, so that the whole file is indented anew with the filter in it.
  Document doc(
      xmlReadFile(path.c_str(), nullptr,
                  XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      xmlFreeDoc);
  // The order matters: the root can be asked for only once the document is known to exist, and
  // named only once it has a root.
  if (!doc || !xmlDocGetRootElement(doc.get()) || !Named(xmlDocGetRootElement(doc.get()), "mlt")) {
    *error = path + ": not an MLT project (an XML file whose root is <mlt>)";
    return Document(nullptr, xmlFreeDoc);
  }
  return doc;
}

// Only the first <profile> directly under the root decides. A missing or non-numeric attribute
// makes stoi throw, which ends as false, as does a size of zero or less. On false the outputs may
// already have been written.
bool FrameSize(xmlNode* root, int32_t* width, int32_t* height) {
  for (xmlNode* c = root->children; c; c = c->next) {
    if (!Named(c, "profile")) continue;
    try {
      *width = std::stoi(Attribute(c, "width"));
      *height = std::stoi(Attribute(c, "height"));
    } catch (const std::exception&) {
      return false;
    }
    return *width > 0 && *height > 0;
  }
  return false;
}

}  // namespace

bool ProjectFrameSize(const std::string& project, int32_t* width, int32_t* height,
                      std::string* error) {
  Document doc = Read(project, error);
  if (!doc) return false;
  if (!FrameSize(xmlDocGetRootElement(doc.get()), width, height)) {
    *error = project + ": its <profile> gives no frame size";
    return false;
  }
  return true;
}

// Finds the clip, computes the properties, edits the tree in memory, then writes it to the output.
// Every lookup that can fail comes before the first edit, and the output is written only at the
// end, so an error found on the way leaves no file behind.
std::string PutFilterOnClip(const ProjectEdit& edit, const std::vector<Parameter>& params,
                            const ControlRegistry& controls, const engine::Animation& animation,
                            std::vector<std::string>* notes) {
  if (engine::SameFile(edit.project, edit.output)) {
    return "the output " + edit.output + " is the project itself; write to another file";
  }
  std::string error;
  Document doc = Read(edit.project, &error);
  if (!doc) return error;
  xmlNode* root = xmlDocGetRootElement(doc.get());
  int32_t width = 0, height = 0;
  if (!FrameSize(root, &width, &height)) return edit.project + ": its <profile> gives no size";

  // Kdenlive keeps a clip's filters on its timeline entries, Shotcut on the clip's producer.
  bool kdenlive = false;
  std::vector<xmlNode*> clips;
  // One walk gathers the clips and tells the editor: a single property named "kdenlive:..."
  // anywhere is enough. The flag can be relied on only after the walk is over.
  Walk(root->children, [&](xmlNode* n) {
    if ((Named(n, "producer") || Named(n, "chain")) && IsClip(n)) clips.push_back(n);
    if (Named(n, "property") && Attribute(n, "name").rfind("kdenlive:", 0) == 0) kdenlive = true;
  });
  std::vector<xmlNode*> picked;
  for (xmlNode* c : clips) {
    const std::string file = std::filesystem::path(Property(c, "resource")).filename().string();
    // An empty name picks every clip. Otherwise it must equal the file name without its folder, or
    // the producer's id: "/media/a.mp4" is found as "a.mp4".
    if (edit.clip.empty() || edit.clip == file || edit.clip == Attribute(c, "id")) {
      picked.push_back(c);
    }
  }
  // Kdenlive lists a clip once in its bin and again per track; one file is one clip.
  if (picked.size() > 1) {
    const std::string first = Property(picked.front(), "resource");
    // Resources are compared whole, so files of the same name in two folders count as two clips,
    // and the message shows both paths.
    for (xmlNode* c : picked) {
      if (Property(c, "resource") != first) {
        return edit.project + " has several clips (" + first + ", " + Property(c, "resource") +
               ", ...): name one with --clip";
      }
    }
  }
  if (picked.empty()) {
    return edit.project + (edit.clip.empty() ? " has no clip" : " has no clip " + edit.clip);
  }
  std::vector<xmlNode*> hosts;  // where the filter goes
  if (kdenlive) {
    std::vector<std::string> ids;
    // The copies of one clip have ids of their own, and a timeline entry refers to just one of
    // them, so all the ids are gathered before looking for entries.
    for (xmlNode* c : picked) ids.push_back(Attribute(c, "id"));
    Walk(root->children, [&](xmlNode* n) {
      // The bin's list (main_bin) holds the clips, not their places on the timeline.
      if (!Named(n, "entry") || (n->parent && Attribute(n->parent, "id") == "main_bin")) return;
      for (const std::string& id : ids) {
        // Each place on the timeline gets its own filter: a clip cut into three entries yields
        // three hosts.
        if (Attribute(n, "producer") == id) hosts.push_back(n);
      }
    });
    if (hosts.empty()) return edit.project + ": the clip is on no track of the timeline";
  } else {
    hosts = picked;
  }

  const std::vector<FilterProperty> props =
      PropertiesForPreset(params, controls, animation, width, height, notes, &error);
  if (props.empty()) return error;
  int serial = 0;
  for (xmlNode* host : hosts) {
    // Replaces the clip's Vizorel filter, where it has one, in its place.
    xmlNode* old = nullptr;
    // Looked up before the new filter is attached, and by the same service name written below, so
    // a second run on the result replaces the filter instead of stacking another.
    for (xmlNode* c = host->children; c; c = c->next) {
      if (Named(c, "filter") && Property(c, "mlt_service") == "frei0r.vizorel") old = c;
    }
    xmlNode* filter = xmlNewNode(nullptr, reinterpret_cast<const xmlChar*>("filter"));
    // The serial keeps the ids of the filters added here apart: vizorel0, vizorel1 and so on.
    const std::string id = "vizorel" + std::to_string(serial++);
    xmlNewProp(filter, reinterpret_cast<const xmlChar*>("id"),
               reinterpret_cast<const xmlChar*>(id.c_str()));
    AddProperty(filter, "mlt_service", "frei0r.vizorel");
    AddProperty(filter, kdenlive ? "kdenlive_id" : "shotcut:filter",
                kdenlive ? "frei0r.vizorel" : "vizorelLoupe");
    for (const FilterProperty& p : props) AddProperty(filter, p.name, p.value);
    if (old != nullptr) {
      // Replacing keeps the filter's place among the clip's other filters, which are applied in
      // order. It only unlinks the old node, so that must be freed here; the new one now belongs
      // to the document.
      xmlReplaceNode(old, filter);
      xmlFreeNode(old);
    } else {
      xmlAddChild(host, filter);
    }
  }

  xmlChar* text = nullptr;
  int size = 0;
  // libxml2 allocates the buffer, so its bytes are copied by length and it is freed before the
  // file is written.
  xmlDocDumpFormatMemoryEnc(doc.get(), &text, &size, "utf-8", 1);
  const std::string bytes(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
  xmlFree(text);
  return engine::WriteWholeFile(edit.output, bytes, "the project");
}

}  // namespace kvhost::frei0r
