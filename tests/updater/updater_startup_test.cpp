// The platform library's fork safety is set up before main in the shipped
// program itself, whatever the program calls: the real updater is stopped at
// main under ptrace and made to fork, and its child is looked at.
#include <gtest/gtest.h>

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform.h"
#include "test_support.h"

namespace {

constexpr const char kSelf[] = "/volume1/upd@te/updater";

// The defined symbols of an ELF file (C++ names demangled, "f()"), with
// their addresses as linked.
struct ElfSymbols {
    bool positionIndependent = false;
    std::map<std::string, uint64_t> address;
};

std::string Demangled(const char *name) {
    if (strncmp(name, "_Z", 2) != 0) {
        return name;
    }
    int status = 0;
    char *d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string s = status == 0 ? d : name;
    free(d);
    return s;
}

bool ReadElfSymbols(const std::string &path, ElfSymbols *out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < sizeof(Elf64_Ehdr)) {
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    size_t size = static_cast<size_t>(st.st_size);
    void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED) {
        return false;
    }
    const char *data = static_cast<const char *>(map);
    auto fits = [&](uint64_t off, uint64_t len) { return off <= size && len <= size - off; };
    Elf64_Ehdr eh;
    memcpy(&eh, data, sizeof(eh));
    bool ok = memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 && eh.e_ident[EI_CLASS] == ELFCLASS64 &&
              eh.e_shentsize == sizeof(Elf64_Shdr) &&
              fits(eh.e_shoff, uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr));
    if (ok) {
        out->positionIndependent = eh.e_type == ET_DYN;
        auto section = [&](size_t i) {
            Elf64_Shdr sh;
            memcpy(&sh, data + eh.e_shoff + i * sizeof(sh), sizeof(sh));
            return sh;
        };
        for (size_t i = 0; i < eh.e_shnum; i++) {
            Elf64_Shdr sh = section(i);
            if ((sh.sh_type != SHT_SYMTAB && sh.sh_type != SHT_DYNSYM) ||
                sh.sh_link >= eh.e_shnum || !fits(sh.sh_offset, sh.sh_size)) {
                continue;
            }
            Elf64_Shdr str = section(sh.sh_link);
            if (!fits(str.sh_offset, str.sh_size) || str.sh_size == 0 ||
                data[str.sh_offset + str.sh_size - 1] != '\0') {
                continue;
            }
            for (uint64_t off = 0; off + sizeof(Elf64_Sym) <= sh.sh_size;
                 off += sizeof(Elf64_Sym)) {
                Elf64_Sym sym;
                memcpy(&sym, data + sh.sh_offset + off, sizeof(sym));
                if (sym.st_shndx == SHN_UNDEF || sym.st_value == 0 || sym.st_name >= str.sh_size) {
                    continue;
                }
                out->address.emplace(Demangled(data + str.sh_offset + sym.st_name), sym.st_value);
            }
        }
    }
    munmap(map, size);
    return ok;
}

// A program stopped under ptrace: its memory, registers and symbols.
class Tracee {
  public:
    explicit Tracee(pid_t pid) : pid_(pid) {}

    pid_t Pid() const { return pid_; }

    template <typename T>
    T Peek(uint64_t addr) const {
        T v{};
        Mem(addr, &v, sizeof(v), false);
        return v;
    }
    template <typename T>
    bool Poke(uint64_t addr, T v) const {
        return Mem(addr, &v, sizeof(v), true);
    }

    user_regs_struct Regs() const {
        user_regs_struct r{};
        ptrace(PTRACE_GETREGS, pid_, nullptr, &r);
        return r;
    }
    bool SetRegs(const user_regs_struct &r) const {
        return ptrace(PTRACE_SETREGS, pid_, nullptr, &r) == 0;
    }

    // The address of a defined symbol: the program's own symbols first, then
    // those of the objects mapped into it; 0 when none has it.
    uint64_t Symbol(const std::string &name) const {
        char exe[PATH_MAX];
        ssize_t n =
            readlink(("/proc/" + std::to_string(pid_) + "/exe").c_str(), exe, sizeof(exe) - 1);
        if (n <= 0) {
            return 0;
        }
        exe[n] = '\0';
        std::map<std::string, uint64_t> bases;  // path -> load address of its first page
        std::ifstream maps("/proc/" + std::to_string(pid_) + "/maps");
        std::string line;
        while (std::getline(maps, line)) {
            std::istringstream in(line);
            std::string range, perms, offset, dev, inode, path;
            in >> range >> perms >> offset >> dev >> inode >> path;
            if (!path.empty() && path[0] == '/' && std::stoull(offset, nullptr, 16) == 0) {
                bases.emplace(path, std::stoull(range, nullptr, 16));
            }
        }
        std::vector<std::string> order{exe};
        for (const auto &[path, base] : bases) {
            if (path != exe) {
                order.push_back(path);
            }
        }
        for (const std::string &path : order) {
            auto it = bases.find(path);
            if (it == bases.end()) {
                continue;
            }
            auto cached = files_.find(path);
            if (cached == files_.end()) {
                cached = files_.emplace(path, ElfSymbols{}).first;
                ReadElfSymbols(path, &cached->second);
            }
            const ElfSymbols &syms = cached->second;
            auto s = syms.address.find(name);
            if (s != syms.address.end()) {
                return s->second + (syms.positionIndependent ? it->second : 0);
            }
        }
        return 0;
    }

    // Makes the program call fn() with its return going to ret, where a
    // breakpoint must stand, and lets it run.
    bool StartCall(uint64_t fn, uint64_t ret) const {
        user_regs_struct r = Regs();
        r.rsp = ((r.rsp - 1024) & ~uint64_t{15}) - 8;  // past the red zone, aligned for a call
        r.rip = fn;
        r.rax = 0;
        return Poke(r.rsp, ret) && SetRegs(r) && ptrace(PTRACE_CONT, pid_, nullptr, nullptr) == 0;
    }

    // Calls fn() and gives what it returned (-1 when it did not come back to
    // ret); the registers are restored afterwards.
    int64_t Call(uint64_t fn, uint64_t ret) const {
        user_regs_struct saved = Regs();
        if (!StartCall(fn, ret)) {
            return -1;
        }
        int st = 0;
        if (waitpid(pid_, &st, __WALL) != pid_ || !WIFSTOPPED(st) || WSTOPSIG(st) != SIGTRAP) {
            return -1;
        }
        user_regs_struct after = Regs();
        SetRegs(saved);
        return after.rip == ret + 1 ? static_cast<int64_t>(after.rax) : -1;
    }

  private:
    bool Mem(uint64_t addr, void *buf, size_t len, bool write) const {
        int fd = open(("/proc/" + std::to_string(pid_) + "/mem").c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        ssize_t n = write ? pwrite(fd, buf, len, static_cast<off_t>(addr))
                          : pread(fd, buf, len, static_cast<off_t>(addr));
        close(fd);
        return n == static_cast<ssize_t>(len);
    }

    pid_t pid_;
    mutable std::map<std::string, ElfSymbols> files_;
};

constexpr uint8_t kBreak = 0xcc;

// Runs the updater up to main, sets up a lock-file table and takes the
// stream-list lock in it, then makes it fork; reports what the two fork
// handlers left in the child, and in which order they ran.
std::string ForkAtMain() {
    pid_t pid = fork();
    if (pid == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execl(kSelf, kSelf, "-h", static_cast<char *>(nullptr));
        _exit(127);
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFSTOPPED(st)) {
        return "updater did not start\n";
    }
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_EXITKILL | PTRACE_O_TRACEFORK);
    Tracee parent(pid);
    uint64_t main = parent.Symbol("main");
    if (main == 0 || !parent.Poke(main, kBreak) ||
        ptrace(PTRACE_CONT, pid, nullptr, nullptr) != 0 || waitpid(pid, &st, 0) != pid ||
        !WIFSTOPPED(st) || parent.Regs().rip != main + 1) {
        return "updater did not stop at main\n";
    }

    std::string out;
    uint64_t tableGet = parent.Symbol("VLIBCFileLockTableGet()");
    uint64_t lockChild = parent.Symbol("LockTableAtforkChild()");
    uint64_t popenLock = parent.Symbol("gPopenListLock");
    uint64_t forkFn = parent.Symbol("fork");
    for (auto [name, addr] : {std::pair{"lock-table getter", tableGet},
                              {"lock-table fork handler", lockChild},
                              {"stream-list lock", popenLock},
                              {"fork", forkFn}}) {
        if (addr == 0) {
            out += std::string("no ") + name + " in the updater\n";
        }
    }
    if (!out.empty()) {
        return out;
    }

    // A table stored under the thread key, with a held entry.
    int64_t table = parent.Call(tableGet, main);
    out += table > 0 && parent.Call(tableGet, main) == table ? "table kept under the key\n"
                                                             : "no table kept\n";
    uint64_t hold = static_cast<uint64_t>(table) + offsetof(LockEntry, holdCount);
    parent.Poke<int>(hold, 5);
    parent.Poke<int>(popenLock, 1);
    uint8_t entry = parent.Peek<uint8_t>(lockChild);
    parent.Poke(lockChild, kBreak);

    if (!parent.StartCall(forkFn, main)) {
        return out + "fork not called\n";
    }
    // The two processes stop in any order; each has its own report.
    std::string childReport, parentReport;
    bool childBack = false, parentBack = false;
    while (!(childBack && parentBack)) {
        pid_t who = waitpid(-1, &st, __WALL);
        if (who < 0 || !WIFSTOPPED(st)) {
            out += "a traced process ended\n";
            break;
        }
        Tracee t(who);
        user_regs_struct r = t.Regs();
        if (who != pid && WSTOPSIG(st) == SIGTRAP && r.rip == lockChild + 1) {
            // The lock-file table's handler runs while the stream-list lock
            // is still held: it was registered first.
            childReport += "child, lock-file handler: stream-list lock " +
                           std::to_string(t.Peek<int>(popenLock)) + "\n";
            t.Poke(lockChild, entry);
            r.rip = lockChild;
            t.SetRegs(r);
        } else if (WSTOPSIG(st) == SIGTRAP && r.rip == main + 1) {
            auto forked = static_cast<int64_t>(r.rax);
            (who == pid ? parentReport : childReport) +=
                std::string(who == pid ? "parent" : "child") + ": fork " +
                (forked == 0  ? "0"
                 : forked > 0 ? "pid"
                              : "failed") +
                ", stream-list lock " + std::to_string(t.Peek<int>(popenLock)) + ", hold count " +
                std::to_string(t.Peek<int>(hold)) + "\n";
            (who == pid ? parentBack : childBack) = true;
            if (who == pid && forked < 0) {
                childBack = true;  // there is none to wait for
            }
            continue;
        }
        ptrace(PTRACE_CONT, who, nullptr, nullptr);
    }
    return out + childReport + parentReport;
}

TEST(UpdaterStartup, ForkHandlersAreInTheProgramWhateverItCalls) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the probe sets x86-64 registers";
#endif
    Sandbox sb;
    sb.Bind(TOVA_UPDATER_BIN, kSelf);
    SandboxResult r = sb.RunFn([] {
        fputs(ForkAtMain().c_str(), stdout);
        return 0;  // the traced processes are killed with this one
    });
    EXPECT_EQ(r.out,
              "table kept under the key\n"
              "child, lock-file handler: stream-list lock 1\n"
              "child: fork 0, stream-list lock 0, hold count 0\n"
              "parent: fork pid, stream-list lock 1, hold count 5\n")
        << r.Describe();
}

}  // namespace
