// The loader's search path and listing: each directory with its origin, and
// whether the glibc bridge is installed in it.
#include <icv/host.hpp>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace host = icv::host;
using origin = host::dir_origin;

namespace {

// Fresh directories (canonical paths), removed at the end.
struct fresh_dirs {
  fresh_dirs() {
    for (auto &d : path) {
      std::string name = (fs::temp_directory_path() / "icv-list-XXXXXX");
      d = fs::canonical(mkdtemp(name.data())).string();
    }
  }
  ~fresh_dirs() {
    for (const auto &d : path) {
      fs::remove_all(d);
    }
  }
  fresh_dirs(const fresh_dirs &) = delete;
  fresh_dirs &operator=(const fresh_dirs &) = delete;
  std::string path[3];
};

} // namespace

TEST(HostListing, EachDirectoryCarriesItsOrigin) {
  const fresh_dirs d;
  const std::string &mine = d.path[0], &env = d.path[1], &def = d.path[2];
  std::ofstream(fs::path(mine) / ICV_BRIDGE_FILE_NAME) << "";
  fs::create_directory(fs::path(env) / ICV_BRIDGE_FILE_NAME);
  // A directory named by several sources counts as the module directory,
  // else as the default one.
  const struct {
    const char *name;
    std::string module_dir, env_path;
    std::vector<std::string> dirs;
    std::vector<origin> origins;
  } cases[] = {
      {"one each",
       mine,
       "relative:" + env,
       {mine, env, def},
       {origin::module_dir, origin::environment, origin::default_dir}},
      {"module dir also in the environment",
       mine,
       env + ":" + mine + "/",
       {mine, env, def},
       {origin::module_dir, origin::environment, origin::default_dir}},
      {"default also in the environment",
       "",
       def + ":" + env,
       {def, env},
       {origin::default_dir, origin::environment}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    setenv("ICV_MODULE_PATH", c.env_path.c_str(), 1);
    auto ld = host::loader::create({c.module_dir, true, def});
    unsetenv("ICV_MODULE_PATH");
    ASSERT_TRUE(ld.ok()) << ld.error().message;
    ASSERT_EQ(ld->search_path(), c.dirs);
    const auto listing = ld->list();
    ASSERT_EQ(listing.size(), c.dirs.size());
    for (std::size_t i = 0; i < c.dirs.size(); ++i) {
      EXPECT_EQ(ld->origin(i), c.origins[i]) << i;
      EXPECT_EQ(listing[i].origin, c.origins[i]) << i;
      // Only a file is the bridge; the directory of its name is not.
      EXPECT_EQ(listing[i].bridge,
                c.dirs[i] == mine ? mine + "/" + ICV_BRIDGE_FILE_NAME : "")
          << i;
    }
  }
}
