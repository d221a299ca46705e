// The package builder: what a package holds, that it verifies against its
// own checksum file inside the appliance, and what each option changes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "package_builder.h"
#include "platform.h"
#include "test_support.h"

namespace {

// The sandbox path the package is copied to, a volume's "upd@te" directory as the header
// describes; Examine's script changes into the same path by its literal text, so the two must stay
// equal.
constexpr const char kPatchDir[] = "/volume1/upd@te";

// The names of the lines of a checksum file, in order.
std::vector<std::string> LineNames(const std::string &text) {
    // Each line is "crc size name mark sum", so the name is the field between the second and third
    // spaces. For "11 22 VERSION 33 44", a=2, b=5 and c=13, so substr(6, 7) gives "VERSION".
    std::vector<std::string> names;
    for (size_t pos = 0; pos < text.size();) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl - pos);
        size_t a = line.find(' '), b = line.find(' ', a + 1), c = line.find(' ', b + 1);
        names.push_back(line.substr(b + 1, c - b - 1));
        // A last line without a newline has nl == npos: substr takes the rest and pos jumps to the
        // end. Empty text gives no names.
        pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    return names;
}

// Inside the appliance: the verifier's result for the package, the size of
// its root archive decompressed and the archive's file list.
struct Inside {
    // Stays -1 only until Examine parses the verifier's printed result into it.
    int verify = -1;
    // Everything the run printed after the verifier's line, that is, the script's output.
    std::string out;
};

// Copies the package into a fresh sandbox, runs the verifier on it and then runs the optional
// shell script inside the package directory. The script's exit status becomes the run's exit code,
// which must be 0.
Inside Examine(const std::string &pkg, const std::string &script = "") {
    Sandbox sb;
    sb.CopyTree(pkg, kPatchDir);
    SandboxResult r = sb.RunFn([&] {
        // %#x prints 0 as "0" and any other value with a "0x" prefix, e.g. "verify=0x3800". Both
        // forms parse below, because base-16 stol accepts the prefix.
        printf("verify=%#x\n", KESTChecksumVerify(kPatchDir));
        // Flushed before system() starts the shell. Without it, stdio's buffer could put the
        // verifier's line after the script's output instead of before it.
        fflush(stdout);
        if (!script.empty()) {
            std::string cmd = "cd /volume1/upd@te && " + script;
            return WEXITSTATUS(system(cmd.c_str()));
        }
        return 0;
    });
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
    Inside in;
    // substr(7) skips "verify=", the seven characters before the number.
    in.verify = static_cast<int>(std::stol(r.out.substr(7), nullptr, 16));
    // Everything after the first newline; with no script this is empty.
    in.out = r.out.substr(r.out.find('\n') + 1);
    return in;
}

TEST(PackageBuilder, HoldsEveryMemberAndVerifiesAgainstItsChecksumFile) {
    TestDir dir;
    std::string pkg = dir / "pkg";
    MakePackage(pkg, {});
    // The expected names are in byte order, uppercase first; "packages" is the only directory.
    EXPECT_EQ(DirEntries(pkg),
              (std::vector<std::string>{"GRUB_VER", "KestBootLoader.efi", "VERSION",
                                        "checksum.kest", "grub.oldmodel", "grub_cksum.kest",
                                        "hda1.tgz", "indexdb.txz", "kesthdpack_img.txz", "packages",
                                        "rd.gz", "updater", "vender", "zImage"}));
    // The checksum lines follow the member order instead. "packages" gets no line because it is a
    // directory, and checksum.kest does not list itself.
    EXPECT_EQ(
        LineNames(SandboxReadFile(pkg + "/checksum.kest")),
        (std::vector<std::string>{"VERSION", "zImage", "rd.gz", "vender", "grub_cksum.kest",
                                  "GRUB_VER", "KestBootLoader.efi", "grub.oldmodel", "hda1.tgz",
                                  "indexdb.txz", "kesthdpack_img.txz", "updater"}));
    // With updaterProgram left empty, the package carries the updater built beside the tests, byte
    // for byte and executable.
    EXPECT_EQ(SandboxReadFile(pkg + "/updater"), SandboxReadFile(TOVA_UPDATER_BIN));
    EXPECT_EQ(access((pkg + "/updater").c_str(), X_OK), 0);
    EXPECT_EQ(SandboxReadFile(pkg + "/GRUB_VER"), "GRUB_VERSION=4\n");
    EXPECT_EQ(SandboxReadFile(pkg + "/packages/Sample.spk"), "sample add-on package\n");
    EXPECT_EQ(SandboxReadFile(pkg + "/zImage"), PackageImage("zImage", 26000, 3000));
    // The 22 bytes "zImage of build 26000\n" open the image, naming the image and the build.
    EXPECT_EQ(SandboxReadFile(pkg + "/zImage").substr(0, 22), "zImage of build 26000\n");

    // The sizes in VERSION are those of what the archives hold.
    Inside in = Examine(pkg,
                        "for f in hda1.tgz indexdb.txz kesthdpack_img.txz; do "
                        "echo $(( ($(xz -cd $f | wc -c) + 1023) / 1024 )); done; "
                        "xz -cd hda1.tgz | tar -tf - | sort");
    // The script prints three KB sizes, each rounded up as (bytes + 1023) / 1024 (1025 bytes give
    // 2), then the root archive's sorted file list. verify 0 means the package passes against its
    // own checksum file.
    EXPECT_EQ(in.verify, 0);
    std::vector<std::string> kb;
    // The first three lines of the output are the three sizes; the tar listing follows them.
    for (size_t pos = 0, i = 0; i < 3; i++) {
        size_t nl = in.out.find('\n', pos);
        kb.push_back(in.out.substr(pos, nl - pos));
        pos = nl + 1;
    }
    // Keys come in the order major, minor, product version, build phase, build number, unique,
    // then the four sizes, which is not the field order of PackageVersion. packageextractsize is 1
    // because the only add-on, 22 bytes, rounds up to one KB.
    EXPECT_EQ(SandboxReadFile(pkg + "/VERSION"),
              "majorversion=\"7\"\nminorversion=\"0\"\nproductversion=\"7.0\"\n"
              "buildphase=\"0\"\nbuildnumber=\"26000\"\nunique=\"kest_x86_64_ks1019p\"\n"
              "extractsize=\"" +
                  kb[0] + "\"\npackageextractsize=\"1\"\nindexdbextractsize=\"" + kb[1] +
                  "\"\nkesthdpackimgextractsize=\"" + kb[2] + "\"\n");
    // In the sorted listing "./etc.defaults/VERSION" comes before "./etc/" because '.' sorts
    // before '/'. The empty rootTree entry still becomes a file in the archive.
    EXPECT_NE(in.out.find("./etc.defaults/VERSION\n./etc/\n./etc/motd\n"), std::string::npos)
        << in.out;
}

TEST(PackageBuilder, OptionsShapeTheCase) {
    TestDir dir;
    std::string pkg = dir / "pkg";
    PackageSpec spec;
    spec.version.unique = "kest_x86_64_other";
    spec.version.build = 7000;
    spec.version.extractsize = 123;
    // The nullopt value drops packageextractsize from VERSION, as checked below, while
    // smallfixnumber is added as a new key.
    spec.version.keys = {{"packageextractsize", std::nullopt}, {"smallfixnumber", "2"}};
    spec.leaveOut = {"vender", "grub.oldmodel"};
    spec.noChecksumLine = {"zImage"};
    spec.corruptAfterChecksum = {"rd.gz"};
    spec.contents = {{"GRUB_VER", "GRUB_VERSION=100\n"}};
    spec.files = {{"noflashupdate", ""},
                  {"texts/enu/strings", "[a]\nb=\"c\"\n"},
                  {"uboot_do_upd.sh", "exit 0\n", 0755}};
    spec.imageBytes = 100;
    MakePackage(pkg, spec);

    std::string version = SandboxReadFile(pkg + "/VERSION");
    // extractsize shows the given 123, and indexdbextractsize follows it directly because the
    // dropped key is gone.
    EXPECT_NE(version.find("buildnumber=\"7000\"\nunique=\"kest_x86_64_other\"\n"
                           "extractsize=\"123\"\nindexdbextractsize="),
              std::string::npos)
        << version;
    EXPECT_EQ(version.find("packageextractsize"), std::string::npos) << version;
    EXPECT_NE(version.find("smallfixnumber=\"2\"\n"), std::string::npos) << version;
    EXPECT_FALSE(access((pkg + "/vender").c_str(), F_OK) == 0);
    EXPECT_EQ(SandboxReadFile(pkg + "/GRUB_VER"), "GRUB_VERSION=100\n");
    // The corrupted rd.gz keeps its 100 bytes, yet it no longer matches the image the builder
    // makes for build 7000.
    EXPECT_EQ(SandboxReadFile(pkg + "/rd.gz").size(), 100u);
    EXPECT_NE(SandboxReadFile(pkg + "/rd.gz"), PackageImage("rd.gz", 7000, 100));
    EXPECT_EQ(SandboxReadFile(pkg + "/texts/enu/strings"), "[a]\nb=\"c\"\n");
    EXPECT_EQ(access((pkg + "/uboot_do_upd.sh").c_str(), X_OK), 0);
    // zImage has no line, and vender and grub.oldmodel are absent. rd.gz keeps the line written
    // before its bytes changed. The top-level extra files follow updater, while texts/enu/strings
    // gets no line because it is not top-level.
    EXPECT_EQ(
        LineNames(SandboxReadFile(pkg + "/checksum.kest")),
        (std::vector<std::string>{
            "VERSION", "rd.gz", "grub_cksum.kest", "GRUB_VER", "KestBootLoader.efi", "hda1.tgz",
            "indexdb.txz", "kesthdpack_img.txz", "updater", "noflashupdate", "uboot_do_upd.sh"}));
    // ChecksumLinesOf gives an empty string when no line carries the name.
    EXPECT_EQ(ChecksumLinesOf(pkg, "zImage"), "");
    EXPECT_EQ(LineNames(ChecksumLinesOf(pkg, "rd.gz")), std::vector<std::string>{"rd.gz"});
    // The corrupt image fails the verification, which stops there.
    EXPECT_EQ(Examine(pkg).verify, 0x3800);
}

TEST(PackageBuilder, BootPartitionOfAnOlderAppliance) {
    TestDir dir;
    std::string part = dir / "boot";
    BootPartitionSpec spec;
    // An extra file on the partition with no checksum line: it shows in the listing but not in
    // checksum.kest.
    spec.files = {{"updater", "old updater\n", 0755}};
    MakeBootPartition(part, spec);
    EXPECT_EQ(DirEntries(part), (std::vector<std::string>{"checksum.kest", "grub_cksum.kest",
                                                          "rd.gz", "updater", "vendor", "zImage"}));
    EXPECT_EQ(LineNames(SandboxReadFile(part + "/checksum.kest")),
              (std::vector<std::string>{"zImage", "rd.gz", "vendor", "grub_cksum.kest"}));
    EXPECT_EQ(SandboxReadFile(part + "/vendor"), PackageImage("vendor", 25426, 2500));
    Sandbox sb;
    // Serves the directory as the appliance's second boot partition, which the run mounts from
    // /dev/kestboot2 as ext2.
    sb.BootPartition(2, part);
    SandboxResult r = sb.RunFn([] {
        if (mkdir("/tmp/bootmnt", 0755) != 0 ||
            system("mount -t ext2 /dev/kestboot2 /tmp/bootmnt") != 0) {
            // Exit 1 for a failed mount and 2 for a failed verification tell the two apart in
            // r.Describe().
            return 1;
        }
        return KESTChecksumVerify("/tmp/bootmnt") == 0 ? 0 : 2;
    });
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();
}

TEST(PackageBuilder, BiosMembersOnRequest) {
    TestDir dir;
    PackageSpec spec;
    spec.bios = true;
    spec.flashExit = 5;
    MakePackage(dir / "pkg", spec);
    const std::vector<std::string> bios = {
        "bios.ROM",    "platform.ini",           "H2OFFT-Lx64",       "isfl_drv_x64.ko",
        "lfdd_drv.ko", "isfl_drv_x64_3_2_40.ko", "lfdd_drv_3_2_40.ko"};
    std::vector<std::string> names = LineNames(SandboxReadFile(dir / "pkg/checksum.kest"));
    // The seven BIOS members take the last seven checksum lines, in exactly this order.
    EXPECT_EQ(std::vector<std::string>(names.end() - 7, names.end()), bios);
    EXPECT_EQ(access((dir / "pkg/H2OFFT-Lx64").c_str(), X_OK), 0);
    // The two builds of a module must differ in their bytes.
    EXPECT_NE(SandboxReadFile(dir / "pkg/isfl_drv_x64.ko"),
              SandboxReadFile(dir / "pkg/isfl_drv_x64_3_2_40.ko"));
    // The tool records its run and ends as asked.
    Inside in =
        Examine(dir / "pkg", "./H2OFFT-Lx64 bios.ROM -X; echo $?; cat /tmp/flash-tool-runs");
    EXPECT_EQ(in.verify, 0);
    // "5" is flashExit as reported by the shell. The recorded run has the package directory as its
    // working directory, the command line as typed, and no module commands, since none ran before
    // it.
    EXPECT_EQ(in.out, "5\n" + FlashToolRun(kPatchDir, "./H2OFFT-Lx64 bios.ROM -X", ""));

    // Without the request none of them.
    MakePackage(dir / "plain", {});
    for (const std::string &name : bios) {
        EXPECT_NE(access((dir / "plain/" + name).c_str(), F_OK), 0) << name;
    }
    std::string out;
    // The command-line builder must make the same BIOS members from --bios, and --flash-signal 9
    // sets flashSignal.
    ASSERT_EQ(SandboxHostRun({std::string(TOVA_BINARY_DIR) + "/tests/make-package", "--bios",
                              "--flash-signal", "9", dir / "cli"},
                             &out),
              0)
        << out;
    // The shell reports a process killed by signal 9 as 128 + 9 = 137.
    EXPECT_EQ(Examine(dir / "cli", "./H2OFFT-Lx64 bios.ROM; echo $?").out, "137\n");
}

TEST(PackageBuilder, FactoryPartitionVerifiesAgainstItsChecksumFile) {
    TestDir dir;
    FactoryPartitionSpec spec;
    spec.grubVersion = 7;
    MakeFactoryPartition(dir / "f", spec);
    EXPECT_EQ(SandboxReadFile(dir / "f/GRUB_VER"), "GRUB_VERSION=7\n");
    EXPECT_EQ(SandboxReadFile(dir / "f/EFI/boot/KestBootLoader.efi"),
              PackageImage("KestBootLoader.efi", 25426, 2500));
    EXPECT_EQ(LineNames(SandboxReadFile(dir / "f/EFI/boot/checksum.kest")),
              std::vector<std::string>{"KestBootLoader.efi"});
    Sandbox sb;
    sb.CopyTree(dir / "f", "/f");
    // The verifier is pointed at the directory that holds the loader and its checksum file, not at
    // the partition root.
    SandboxResult r = sb.RunFn([] { return KESTChecksumVerify("/f/EFI/boot/"); });
    EXPECT_EQ(r.ExitCode(), 0) << r.Describe();

    // With grubVersion 0 no GRUB_VER is written, so the root holds only EFI.
    spec.grubVersion = 0;
    MakeFactoryPartition(dir / "g", spec);
    EXPECT_EQ(DirEntries(dir / "g"), std::vector<std::string>{"EFI"});
}

TEST(PackageBuilder, WriterLinesSampleAtARandomOffset) {
    TestDir dir;
    // A 5000-byte built image gives the sample offset room to vary.
    dir.Write("f", PackageImage("f", 1, 5000));
    std::string line = ChecksumWriterLine(dir.Path(), "f");
    std::string out;
    SandboxHostRun({"cksum", "--", dir / "f"}, &out);
    // The checksum program's CRC and size, the name, then a mark of offset
    // plus size that the verifier reproduces.
    EXPECT_EQ(line.substr(0, line.find(" f ") + 3),
              out.substr(0, out.find(' ', out.find(' ') + 1)) + " f ");
    // stol reads the mark and stops at the space before the sum.
    long mark = std::stol(line.substr(line.find(" f ") + 3));
    long sum = 0, size = 0, sampled = mark;
    // sampled goes in as the mark and, as the next check requires, comes back so that adding the
    // file's size gives the mark again; an offset of 1200 in this 5000-byte file means a mark of
    // 6200.
    ASSERT_EQ(KESTChecksumFileSample((dir / "f").c_str(), &sampled, &sum, &size), 0);
    EXPECT_EQ(sampled + size, mark);
    // The last field must be the sample's sum exactly as the verifier computes it.
    EXPECT_EQ(line, line.substr(0, line.rfind(' ') + 1) + std::to_string(sum) + "\n");
    // A missing file throws rather than giving a line.
    EXPECT_THROW(ChecksumWriterLine(dir.Path(), "nosuch"), std::runtime_error);
}

TEST(PackageBuilder, CommandLineMakesTheSame) {
    TestDir dir;
    std::string out;
    // --omit fills leaveOut, --text adds a file as name=content (empty here), and --key sets a
    // VERSION key, the same options the spec offers.
    int st = SandboxHostRun(
        {std::string(TOVA_BINARY_DIR) + "/tests/make-package", "--build", "26010", "--omit",
         "vender", "--text", "noflashupdate=", "--key", "extractsize=5", dir / "pkg"},
        &out);
    ASSERT_EQ(st, 0) << out;
    std::string version = SandboxReadFile(dir / "pkg/VERSION");
    EXPECT_NE(version.find("buildnumber=\"26010\""), std::string::npos) << version;
    EXPECT_NE(version.find("extractsize=\"5\""), std::string::npos) << version;
    EXPECT_FALSE(access((dir / "pkg/vender").c_str(), F_OK) == 0);
    EXPECT_EQ(SandboxReadFile(dir / "pkg/noflashupdate"), "");
    EXPECT_EQ(Examine(dir / "pkg").verify, 0);
    // --boot-partition writes a partition with BootPartitionSpec's defaults, build 25426 and
    // 2500-byte images.
    st = SandboxHostRun(
        {std::string(TOVA_BINARY_DIR) + "/tests/make-package", "--boot-partition", dir / "boot"},
        &out);
    ASSERT_EQ(st, 0) << out;
    EXPECT_EQ(SandboxReadFile(dir / "boot/zImage"), PackageImage("zImage", 25426, 2500));
}

}  // namespace
