#include "backend/internal/files/listing_tag.h"

#include <cstring>

#include "backend/platform/fileserver/content_tag.h"

namespace scribbet::files {

namespace {

void Append(std::string& out, uint64_t v) {
  char bytes[sizeof v];
  std::memcpy(bytes, &v, sizeof v);
  out.append(bytes, sizeof v);
}

}  // namespace

std::optional<std::string> ListingTag(const Listing& listing, int64_t now,
                                      std::chrono::nanoseconds settle) {
  const int64_t settled = now - settle.count();
  std::string fields;
  fields.reserve(listing.files.size() * 64 + 1);
  fields += listing.truncated ? 't' : 'f';
  for (const Entry& e : listing.files) {
    if (!e.statted || e.stat.mtime > settled || e.stat.ctime > settled)
      return std::nullopt;
    // The name with its length, so that no two listings read alike.
    Append(fields, e.name.size());
    fields += e.name;
    fields += e.document ? 'd' : '-';
    for (uint64_t v :
         {e.stat.dev, e.stat.ino, static_cast<uint64_t>(e.stat.size),
          static_cast<uint64_t>(e.stat.mtime),
          static_cast<uint64_t>(e.stat.ctime)})
      Append(fields, v);
  }
  // Equal facts make equal JSON, byte for byte: a strong tag.
  std::string tag = "\"";
  tag.append(fileserver::Digest(fields), 0, 32);
  tag += '"';
  return tag;
}

}  // namespace scribbet::files
