// Build tool: writes a C++ source that holds the given files as byte strings, so the page's
// files are part of the binary and nothing is read from disk at run time.
//
//   embed_files OUT.cpp [--namespace=NS --header=H] NAME=PATH...
//
// The output defines NS::kPageFiles / NS::kPageFileCount declared in the header H (by default
// kesto::swagger and internal/app/swagger/page_files.h).

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Printable ASCII stays as is; everything else becomes a three-digit octal escape, which can
// never merge with a following digit.
void AppendLiteral(std::string& out, const std::string& data) {
  constexpr std::size_t kLine = 96;
  std::size_t col = 0;
  out += "    \"";
  for (unsigned char c : data) {
    if (col >= kLine) {
      out += "\"\n    \"";
      col = 0;
    }
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
      col += 2;
    } else if (c >= 0x20 && c < 0x7f && c != '?') {  // '?' escaped: no trigraph forms
      out += static_cast<char>(c);
      ++col;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
      col += 4;
    }
  }
  out += "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: embed_files OUT.cpp [--namespace=NS --header=H] NAME=PATH...\n";
    return 2;
  }
  std::string ns = "kesto::swagger";
  std::string header = "internal/app/swagger/page_files.h";
  int first = 2;
  for (; first < argc; ++first) {
    std::string arg = argv[first];
    if (arg.rfind("--namespace=", 0) == 0) {
      ns = arg.substr(12);
    } else if (arg.rfind("--header=", 0) == 0) {
      header = arg.substr(9);
    } else {
      break;
    }
  }
  std::string out =
      "// Generated at build time by embed_files; not committed.\n"
      "#include \"" + header + "\"\n\n"
      "namespace " + ns + " {\nnamespace {\n";
  std::vector<std::string> names;
  std::vector<std::size_t> sizes;
  for (int i = first; i < argc; ++i) {
    std::string arg = argv[i];
    auto eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) {
      std::cerr << "embed_files: bad argument " << arg << "\n";
      return 2;
    }
    std::string data;
    if (!ReadFile(arg.substr(eq + 1), data)) {
      std::cerr << "embed_files: cannot read " << arg.substr(eq + 1) << "\n";
      return 1;
    }
    out += "const char kFile" + std::to_string(names.size()) + "[] =\n";
    AppendLiteral(out, data);
    out += ";\n";
    names.push_back(arg.substr(0, eq));
    sizes.push_back(data.size());
  }
  out += "}  // namespace\n\nconst PageFile kPageFiles[] = {\n";
  for (std::size_t i = 0; i < names.size(); ++i) {
    out += "    {\"" + names[i] + "\", std::string_view(kFile" + std::to_string(i) + ", " +
           std::to_string(sizes[i]) + ")},\n";
  }
  out += "};\nconst std::size_t kPageFileCount = " + std::to_string(names.size()) +
         ";\n\n}  // namespace " + ns + "\n";

  // Written only when changed, so an unchanged page does not recompile.
  std::string old;
  if (ReadFile(argv[1], old) && old == out) return 0;
  std::ofstream f(argv[1], std::ios::binary | std::ios::trunc);
  f << out;
  f.close();
  if (!f) {
    std::cerr << "embed_files: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
