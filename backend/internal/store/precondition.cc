/*
 * Turns request headers into a Precondition, then weighs that against a DocumentState the caller
 * supplies. Neither step looks at the file system, so a verdict holds only while the document
 * stays as that state describes it.
 */
#include "backend/internal/store/precondition.h"

#include <string_view>
#include <vector>

#include "backend/platform/base/text/trim.h"
#include "backend/platform/fileserver/conditional.h"

namespace scribbet::store {

namespace {

std::optional<std::string> Joined(const http::Headers& headers,
                                  std::string_view name) {
  std::optional<std::string> out;
  for (std::string_view v : headers.Values(name)) {
    v = base::text::TrimBlanks(v);
    // Skipping blanks leaves the result unset when no line has a value; an empty If-Match that got
    // through would fail in Judge.
    if (v.empty()) continue;
    if (out) {
      out->append(",").append(v);
    } else {
      out.emplace(v);
    }
  }
  return out;
}

}  // namespace

Precondition PreconditionOf(const http::Headers& headers, bool withDates) {
  Precondition p;
  p.ifMatch = Joined(headers, "If-Match");
  p.ifNoneMatch = Joined(headers, "If-None-Match");
  if (withDates) {
    if (auto v = headers.Get("If-Unmodified-Since"))
      p.unmodifiedSince = fileserver::ParseHTTPDate(base::text::TrimBlanks(*v));
  }
  return p;
}

Verdict Judge(const Precondition& p, const DocumentState& now) {
  if (p.ifMatch) {
    if (!now.exists ||
        !fileserver::MatchesETagList(*p.ifMatch, now.tag, /*strong=*/true))
      return Verdict::kFailed;
  } else if (p.unmodifiedSince && now.exists && now.modified &&
             *now.modified > *p.unmodifiedSince) {
    // Equal times pass: a document modified at 1000 meets a date of 1000 but fails 999.
    return Verdict::kFailed;
  }
  // Reached only when the checks above passed, so a stale If-Match reports kFailed even if the
  // name is taken.
  if (p.ifNoneMatch) {
    if (p.CreateOnly()) {
      if (now.named) return Verdict::kTaken;
    } else if (now.exists && fileserver::MatchesETagList(
                                 *p.ifNoneMatch, now.tag, /*strong=*/false)) {
      return Verdict::kFailed;
    }
  }
  return Verdict::kMet;
}

}  // namespace scribbet::store
