// The loader of the host library: search path, resolution, sharing of
// loaded modules, listing.
#include "host_internal.hpp"

#include "icv_lookup.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#ifndef ICV_BRIDGE_FILE_NAME
#error "ICV_BRIDGE_FILE_NAME must name the glibc bridge's file"
#endif

namespace icv::host {

// Finds the module for a pair of encoding names and hands out converters on it. create turns the
// options into a fixed list of directories; resolve checks both names and maps them to a path;
// load turns the path into a module, shared through a cache under a lock; open adds a conversion
// handle. Failures pass up unchanged from step to step. list walks the same directories to report
// what each holds, without loading a module.
static_assert(loader::max_dir_length == ICV_LOOKUP_DIR_MAX);

// Keyed by resolved path, so different aliases of one module share it. The weak pointers let a
// module unload when its last user goes; its entry stays and is filled again by the next load. A
// mutex cannot be moved, so the cache sits behind a pointer and the loader itself can be returned
// by value.
struct loader::cache {
  std::mutex lock;
  std::map<std::string, std::weak_ptr<const module>> loaded;
};

namespace {

// The one origin an entry is reported with, from the sources that named it.
dir_origin origin_of_bits(unsigned bits) {
  // A directory can be named by several sources at once. The caller's wins over the default, and
  // the default over the environment: with both the caller and default bits set the answer is
  // module_dir.
  if ((bits & ICV_ORIGIN_CALLER) != 0) {
    return dir_origin::module_dir;
  }
  return (bits & ICV_ORIGIN_DEFAULT) != 0 ? dir_origin::default_dir
                                          : dir_origin::environment;
}

} // namespace

loader::loader(std::vector<std::string> dirs, std::vector<dir_origin> origins,
               std::size_t too_long, std::shared_ptr<cache> c)
    : dirs_(std::move(dirs)), origins_(std::move(origins)), too_long_(too_long),
      cache_(std::move(c)) {}

result<loader> loader::create(const search_options &opts) {
  const std::string def =
      opts.default_dir.empty() ? default_module_dir() : opts.default_dir;
  icv_search_path sp;
  // An empty string in the options means not given, which the C interface takes as a null pointer.
  const icv_lookup_rc rc = icv_search_path_init(
      &sp, opts.module_dir.empty() ? nullptr : opts.module_dir.c_str(),
      def.empty() ? nullptr : def.c_str(),
      opts.use_environment ? 0u : ICV_PATH_NO_ENV);
  if (rc == ICV_LOOKUP_BAD_DIR) {
    return fail(errc::bad_dir, "module directory " + escaped(opts.module_dir) +
                                   ": " + std::strerror(errno));
  }
  if (rc == ICV_LOOKUP_NO_MEMORY) {
    return failure{std::make_error_code(std::errc::not_enough_memory),
                   "module search path: out of memory"};
  }
  if (rc != ICV_LOOKUP_OK) {
    return fail(errc::path_too_long,
                std::string("module search path: ") + icv_lookup_strerror(rc));
  }
  // The strings are copied before the search path that owns them is freed. dirs and origins are
  // filled in the same order, and list relies on equal indexes.
  std::vector<std::string> dirs(sp.dirs, sp.dirs + sp.count);
  std::vector<dir_origin> origins;
  for (std::size_t i = 0; i < sp.count; ++i) {
    origins.push_back(origin_of_bits(sp.origins[i]));
  }
  const std::size_t too_long = sp.too_long;
  icv_search_path_free(&sp);
  return loader(std::move(dirs), std::move(origins), too_long,
                std::make_shared<cache>());
}

result<resolved> loader::resolve(std::string_view from,
                                 std::string_view to) const {
  std::string msg;
  if (check_name(from, &msg)) {
    return fail(errc::bad_name, msg);
  }
  if (check_name(to, &msg)) {
    return fail(errc::bad_name, msg);
  }
  std::vector<const char *> ptrs;
  for (const auto &d : dirs_) {
    ptrs.push_back(d.c_str());
  }
  // This search path only borrows the strings of dirs_, so it must not be given to
  // icv_search_path_free and is used only within this call.
  icv_search_path sp{ptrs.data(), nullptr, ptrs.size(), 0, 0, nullptr};
  auto out = std::make_unique<icv_resolved>();
  int which = 0;
  unsigned line = 0;
  const icv_lookup_rc rc = icv_resolve(&sp, from.data(), from.size(), to.data(),
                                       to.size(), out.get(), &which, &line);
  // Saved at once, because building the strings below may allocate and change errno. It is used
  // for the read error case.
  const int err = errno;
  const std::string conv =
      "the conversion from " + quoted(from) + " to " + quoted(to);
  auto aliases_of = [&](std::size_t d) {
    return escaped(dirs_[d] + "/" + ICV_ALIASES_FILE);
  };
  switch (rc) {
  case ICV_LOOKUP_OK:
    // dir_index is a position in dirs_, in search order.
    return resolved{out->path, out->from, out->to, out->dir_index};
  case ICV_LOOKUP_NOT_FOUND: {
    std::string where;
    for (const auto &d : dirs_) {
      where += (where.empty() ? "" : ", ") + escaped(d);
    }
    return fail(errc::not_found,
                "no module for " + conv + " (searched: " +
                    (where.empty() ? "no directories" : where) + ")");
  }
  case ICV_LOOKUP_AMBIGUOUS:
    return fail(errc::ambiguous, "ambiguous module for " + conv +
                                     ": files that differ only in case (" +
                                     out->from + "+" + out->to + ".so)");
  case ICV_LOOKUP_BAD_ALIAS:
    // which tells whose alias was bad: 0 for the source name, otherwise the target.
    return fail(errc::bad_alias, "alias of " + quoted(which == 0 ? from : to) +
                                     " at line " + std::to_string(line) +
                                     " of " + aliases_of(out->dir_index) +
                                     " is not a valid encoding name");
  case ICV_LOOKUP_IO:
    return fail(errc::io_error, "cannot read alias list " +
                                    aliases_of(out->dir_index) + ": " +
                                    std::strerror(err));
  case ICV_LOOKUP_NOT_REGULAR:
    return fail(errc::io_error, "alias list " + aliases_of(out->dir_index) +
                                    " is not a regular file");
  case ICV_LOOKUP_TOO_LARGE:
    return fail(errc::io_error, "alias list " + aliases_of(out->dir_index) +
                                    " is larger than " +
                                    std::to_string(ICV_ALIASES_MAX) + " bytes");
  default:
    return fail(errc::path_too_long, conv + ": " + icv_lookup_strerror(rc));
  }
}

result<std::shared_ptr<const module>> loader::load(std::string_view from,
                                                   std::string_view to) {
  // Resolving needs only the directory list, so it is done before the lock is taken.
  auto r = resolve(from, to);
  if (!r) {
    return r.error();
  }
  // Held through the loading as well: a second thread that wants the same path waits and then
  // finds the module in the cache instead of loading it again.
  std::lock_guard<std::mutex> guard(cache_->lock);
  // A path seen for the first time gets an empty slot here, and locking that gives null just as an
  // expired one does. If loading fails the slot stays as it was, so the next call tries again.
  auto &slot = cache_->loaded[r->path];
  if (auto m = slot.lock()) {
    return m;
  }
  auto m = module::load(r->path);
  if (m) {
    slot = *m;
  }
  return m;
}

result<converter> loader::open(std::string_view from, std::string_view to,
                               std::uint32_t flags) {
  auto m = load(from, to);
  if (!m) {
    return m.error();
  }
  // The converter takes over this reference, so the module stays loaded for as long as the
  // converter needs it, even after the loader is gone.
  return converter::open(std::move(*m), flags);
}

std::vector<directory_listing> loader::list() const {
  std::vector<directory_listing> all;
  for (std::size_t i = 0; i < dirs_.size(); ++i) {
    const std::string &d = dirs_[i];
    directory_listing l;
    l.dir = d;
    l.origin = origins_[i];
    // The callbacks capture nothing, so they can be passed as plain C function pointers. The
    // listing reaches them through ctx.
    auto on_module = [](void *ctx, const char *f, const char *t,
                        const char *file) {
      static_cast<directory_listing *>(ctx)->conversions.push_back(
          {f, t, file});
      return 0;
    };
    l.readable = icv_list_dir(d.c_str(), on_module, &l) == 0;
    // In order of their names, not of the directory's entries.
    std::sort(l.conversions.begin(), l.conversions.end(),
              [](const auto &a, const auto &b) {
                // The file name comes last, to give a fixed order to entries with the same pair of
                // encodings.
                return std::tie(a.from, a.to, a.file) <
                       std::tie(b.from, b.to, b.file);
              });
    auto on_alias = [](void *ctx, const char *a, const char *t, unsigned line) {
      // An alias with an invalid name on either side is kept and marked, so that the listing can
      // show it.
      const bool valid =
          icv_name_check(a, std::strlen(a), nullptr) == ICV_LOOKUP_OK &&
          icv_name_check(t, std::strlen(t), nullptr) == ICV_LOOKUP_OK;
      static_cast<directory_listing *>(ctx)->aliases.push_back(
          {a, t, line, valid});
      return 0;
    };
    // An unreadable directory still gets its entry in the result, with readable false and no look
    // at its aliases or bridge.
    if (l.readable) {
      icv_alias_list(d.c_str(), on_alias, &l);
      struct stat st {};
      std::string bridge = d + "/" + ICV_BRIDGE_FILE_NAME;
      // stat follows symbolic links, so a link to a regular file counts as a bridge, while a
      // directory of that name does not.
      if (::stat(bridge.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        l.bridge = std::move(bridge);
      }
    }
    all.push_back(std::move(l));
  }
  return all;
}

} // namespace icv::host
