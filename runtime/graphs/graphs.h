// The host's renderers of the procedure's graph templates
// (Stat.Velmarik.Graphics.*): each draws one graph call as an SVG element
// from the call's dynamic variables and the data tables it references.
#pragma once
#include <string>

#include "runtime/document/document.h"

namespace vmh::graphs {

// Whether a template of ours draws graphs of this path (case-insensitive).
bool has_renderer(const std::string& template_path);

// The <svg> element of the graph; empty when no renderer knows its template.
std::string render(const ods::Graph& g);

// The style rules the drawn graphs use (for the report's stylesheet).
const char* stylesheet();

// A stand-alone SVG file of the graph: the XML declaration, the element with
// its style rules inside, and the graph's label and description as its title
// and description, both naming the BY group `by_line` when it is not empty.
std::string standalone_svg(const ods::Graph& g, const std::string& by_line = {});

}  // namespace vmh::graphs
