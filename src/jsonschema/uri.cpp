#include "jsonschema/uri.h"

namespace tallyvet::jsonschema::detail {
namespace {

struct Parts {
  std::string_view scheme, authority, path, query, fragment;
  bool has_scheme = false, has_authority = false, has_query = false, has_fragment = false;
};

Parts Parse(std::string_view s) {
  Parts p;
  if (auto h = s.find('#'); h != std::string_view::npos) {
    p.fragment = s.substr(h + 1);
    p.has_fragment = true;
    s = s.substr(0, h);
  }
  if (auto q = s.find('?'); q != std::string_view::npos) {
    p.query = s.substr(q + 1);
    p.has_query = true;
    s = s.substr(0, q);
  }
  // A scheme is ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) followed by ':' before any '/'.
  size_t colon = s.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    bool ok = (s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z');
    for (size_t i = 1; ok && i < colon; ++i) {
      char c = s[i];
      ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
    }
    if (ok) {
      p.scheme = s.substr(0, colon);
      p.has_scheme = true;
      s = s.substr(colon + 1);
    }
  }
  if (s.size() >= 2 && s[0] == '/' && s[1] == '/') {
    s = s.substr(2);
    size_t slash = s.find('/');
    p.authority = s.substr(0, slash);
    p.has_authority = true;
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  p.path = s;
  return p;
}

std::string RemoveDots(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      auto last = out.rfind('/');
      out.resize(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      size_t start = in[0] == '/' ? 1 : 0;
      size_t next = in.find('/', start);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

}  // namespace

std::string ResolveURI(std::string_view base_text, std::string_view ref_text) {
  Parts r = Parse(ref_text);
  Parts b = Parse(base_text);
  std::string scheme, authority, path, query;
  bool has_authority = false, has_query = false, has_scheme = false;
  if (r.has_scheme) {
    has_scheme = true;
    scheme = r.scheme;
    has_authority = r.has_authority;
    authority = r.authority;
    path = RemoveDots(r.path);
    has_query = r.has_query;
    query = r.query;
  } else {
    has_scheme = b.has_scheme;
    scheme = b.scheme;
    if (r.has_authority) {
      has_authority = true;
      authority = r.authority;
      path = RemoveDots(r.path);
      has_query = r.has_query;
      query = r.query;
    } else {
      has_authority = b.has_authority;
      authority = b.authority;
      if (r.path.empty()) {
        path = b.path;
        has_query = r.has_query || b.has_query;
        query = r.has_query ? r.query : b.query;
      } else {
        if (r.path[0] == '/') {
          path = RemoveDots(r.path);
        } else {
          std::string merged;
          if (b.has_authority && b.path.empty()) {
            merged = "/";
          } else {
            auto last = b.path.rfind('/');
            if (last != std::string_view::npos) merged = std::string(b.path.substr(0, last + 1));
          }
          merged.append(r.path);
          path = RemoveDots(merged);
        }
        has_query = r.has_query;
        query = r.query;
      }
    }
  }
  std::string out;
  if (has_scheme) {
    out.append(scheme);
    out.push_back(':');
  }
  if (has_authority) {
    out.append("//");
    out.append(authority);
  }
  out.append(path);
  if (has_query) {
    out.push_back('?');
    out.append(query);
  }
  if (r.has_fragment) {
    out.push_back('#');
    out.append(r.fragment);
  }
  return out;
}

void SplitFragment(std::string_view uri, std::string& without, std::string& fragment,
                   bool* has_fragment) {
  auto h = uri.find('#');
  if (has_fragment) *has_fragment = h != std::string_view::npos;
  if (h == std::string_view::npos) {
    without.assign(uri);
    fragment.clear();
  } else {
    without.assign(uri.substr(0, h));
    fragment.assign(uri.substr(h + 1));
  }
}

bool PercentDecode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int h = hex(in[i + 1]), l = hex(in[i + 2]);
    if (h < 0 || l < 0) return false;
    out.push_back(static_cast<char>(h * 16 + l));
    i += 2;
  }
  return true;
}

void AppendPointerToken(std::string& pointer, std::string_view token) {
  pointer.push_back('/');
  ::tallyvet::json::AppendEscapedPointerToken(pointer, token);
}

bool SplitPointer(std::string_view pointer, std::vector<std::string>& tokens) {
  tokens.clear();
  if (pointer.empty()) return true;
  if (pointer[0] != '/') return false;
  size_t i = 1;
  std::string cur;
  while (true) {
    if (i >= pointer.size() || pointer[i] == '/') {
      tokens.push_back(cur);
      cur.clear();
      if (i >= pointer.size()) break;
      ++i;
      continue;
    }
    char c = pointer[i];
    if (c == '~') {
      if (i + 1 >= pointer.size()) return false;
      if (pointer[i + 1] == '0') {
        cur.push_back('~');
      } else if (pointer[i + 1] == '1') {
        cur.push_back('/');
      } else {
        return false;
      }
      i += 2;
      continue;
    }
    cur.push_back(c);
    ++i;
  }
  return true;
}

}  // namespace tallyvet::jsonschema::detail
