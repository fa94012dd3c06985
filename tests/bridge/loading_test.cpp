// What the bridge agrees to load, seen through glibc's iconv(3) in processes
// of their own (each run under timeout(1), so that a hang fails the test):
// alias lists and module files that are not what they should be, and the
// bridge's own directory deciding before the module path.
#include "bridge_support.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>

namespace {

using namespace bridge_test;

const char *const MODULE_FILE = "UTF-32-BIG-ENDIAN+UTF-16BE.so";

// What a successful conversion of "A" prints.
const std::string CONVERTED = "iconv 0 0 00 41\n";

// A module directory of its own: the bridge, its list and, when not null,
// `module` under the module's file name.
fs::path bridge_dir(const temp_dir &t, const char *module) {
  const fs::path dir = t.path() / "bridge";
  fs::create_directory(dir);
  fs::copy_file(ICV_BRIDGE_FILE, dir / "icv-gconv.so");
  fs::copy_file(fs::path(ICV_BRIDGE_DIR) / "gconv-modules",
                dir / "gconv-modules");
  if (module != nullptr) {
    fs::copy_file(module, dir / MODULE_FILE);
  }
  return dir;
}

// The probe converting "A" with GCONV_PATH=dir and, when not empty, the
// module path `module_path`.
ran probe_once(const fs::path &dir, const std::string &module_path = "") {
  return run({ICV_TIMEOUT_PROGRAM, "20", ICV_BRIDGE_PROBE, "once"}, "/dev/null",
             {"GCONV_PATH=" + dir.string(),
              module_path.empty() ? std::string("ICV_MODULE_PATH")
                                  : "ICV_MODULE_PATH=" + module_path});
}

std::string text_of(const ran &r) {
  return std::string(r.out.begin(), r.out.end());
}

// An alias list that is a FIFO (opening it would wait for a writer), a link
// onto a device (reading it would never end) or too large a file is taken
// for an absent one: the conversion goes on as without it.
TEST(BridgeLoading, AliasListThatIsNoPlainFileIsIgnored) {
  const struct {
    const char *name;
    void (*make)(const fs::path &);
  } cases[] = {
      {"fifo",
       [](const fs::path &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"device", [](const fs::path &p) { fs::create_symlink("/dev/zero", p); }},
      {"too large",
       [](const fs::path &p) {
         std::ofstream f(p);
         for (int i = 0; i < 2000; ++i) {
           f << "# a comment line that only makes the file larger\n";
         }
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir t;
    const fs::path dir = bridge_dir(t, icv_test::module_path().c_str());
    c.make(dir / "aliases");
    const ran r = probe_once(dir);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(text_of(r), CONVERTED);
  }
}

bytes with_field(bytes b, size_t offset, uint16_t value) {
  std::memcpy(b.data() + offset, &value, sizeof value);
  return b;
}

// The module file with the tables its dynamic section points the loader at
// moved past every segment (sizes and segments intact).
bytes with_tables_outside(bytes b) {
  ElfW(Ehdr) eh;
  std::memcpy(&eh, b.data(), sizeof eh);
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    ElfW(Phdr) ph;
    std::memcpy(&ph, b.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
    for (size_t k = 0;
         ph.p_type == PT_DYNAMIC && k < ph.p_filesz / sizeof(ElfW(Dyn)); ++k) {
      ElfW(Dyn) d;
      unsigned char *at = b.data() + ph.p_offset + k * sizeof d;
      std::memcpy(&d, at, sizeof d);
      if (d.d_tag == DT_STRTAB || d.d_tag == DT_SYMTAB || d.d_tag == DT_HASH ||
          d.d_tag == DT_GNU_HASH) {
        d.d_un.d_ptr = 0x7FFF0000;
      }
      std::memcpy(at, &d, sizeof d);
    }
  }
  return b;
}

// A module file cut short (mapping it would be SIGBUS), one that is no ELF
// file, one for another machine, one whose dynamic section sends the loader
// outside its segments, and a directory in the module's place: the
// conversion is refused at open, never a crash.
TEST(BridgeLoading, ModuleFileThatIsNoLoadableObjectIsRefused) {
  const bytes whole = read_file(icv_test::module_path());
  ASSERT_GT(whole.size(), 3000u);
  uint16_t machine = 0;
  std::memcpy(&machine, whole.data() + offsetof(ElfW(Ehdr), e_machine), 2);
  const struct {
    const char *name;
    bytes file;
  } cases[] = {
      {"cut", bytes(whole.begin(), whole.begin() + 3000)},
      {"text", {'n', 'o', ' ', 'E', 'L', 'F', '\n'}},
      {"machine", with_field(whole, offsetof(ElfW(Ehdr), e_machine),
                             machine == EM_X86_64 ? EM_AARCH64 : EM_X86_64)},
      {"dynamic", with_tables_outside(whole)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir t;
    const fs::path dir = bridge_dir(t, nullptr);
    write_file(dir / MODULE_FILE, c.file);
    const ran r = probe_once(dir);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(text_of(r).rfind("open ", 0), 0u) << text_of(r);
  }
  temp_dir t;
  const fs::path dir = bridge_dir(t, nullptr);
  fs::create_directory(dir / MODULE_FILE);
  const ran r = probe_once(dir);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(text_of(r).rfind("open ", 0), 0u) << text_of(r);
}

// An alias in a directory of the module path cannot send a name the bridge's
// own directory has a module for elsewhere; where its own directory has no
// module, the module path still serves, aliases and all.
TEST(BridgeLoading, OwnDirectoryDecidesBeforeTheModulePath) {
  temp_dir t;
  const fs::path other = t.path() / "other";
  fs::create_directory(other);
  std::ofstream(other / "aliases") << "UTF-32-BIG-ENDIAN OTHER\n";
  fs::copy_file(ICV_FAKE_MODULE_FILE, other / "OTHER+UTF-16BE.so");
  const fs::path own = bridge_dir(t, icv_test::module_path().c_str());
  ran r = probe_once(own, other.string());
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(text_of(r), CONVERTED);

  fs::remove(own / MODULE_FILE);
  fs::remove(other / "OTHER+UTF-16BE.so");
  fs::copy_file(icv_test::module_path(), other / "OTHER+UTF-16BE.so");
  r = probe_once(own, other.string());
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(text_of(r), CONVERTED);
}

} // namespace
