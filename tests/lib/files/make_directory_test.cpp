// Making directories with and without parents, and the final mode.

#include "lib/files/make_directory.h"

#include <sys/stat.h>

#include "tests/lib/forked_child.h"

namespace {

using make_directory_test = scratch_tree;

TEST_F(make_directory_test, parents_across_repeated_and_trailing_slashes) {
    const auto printed = capture([] {
        EXPECT_EQ(make_directory_tree("a//b/", -1, MAKE_DIRECTORY_PARENTS | MAKE_DIRECTORY_VERBOSE),
                  0);
    });
    // A parent is named without its slash, the last directory just as the caller wrote it.
    EXPECT_EQ(printed.out, "created directory: 'a'\ncreated directory: 'a//b/'\n");
    EXPECT_TRUE(S_ISDIR(status_of("a/b").st_mode));
    EXPECT_EQ(make_directory_tree("a/b", -1, MAKE_DIRECTORY_PARENTS), 0);
    // "." and "/" succeed without MAKE_DIRECTORY_PARENTS, unlike other existing directories, which
    // fail with "File exists".
    EXPECT_EQ(make_directory_tree(".", -1, 0), 0);
    EXPECT_EQ(make_directory_tree("/", -1, 0), 0);
}

TEST_F(make_directory_test, parents_stay_usable_under_any_umask) {
    // This umask strips every bit from a new directory. Parents still need write and search for
    // the owner, 0300, or q could not be made inside p.
    umask(0777);
    EXPECT_EQ(make_directory_tree("p/q/r", 0750, MAKE_DIRECTORY_PARENTS), 0);
    // The umask belongs to the whole process, so it is put back before anything else is created.
    umask(022);
    EXPECT_EQ(status_of("p").st_mode & 0777, 0300u);
    EXPECT_EQ(status_of("p/q").st_mode & 0777, 0300u);
    // An explicit mode is applied in full: 0750 comes out although the umask would have left 0.
    EXPECT_EQ(status_of("p/q/r").st_mode & 0777, 0750u);
}

TEST_F(make_directory_test, the_final_mode_goes_only_onto_a_directory_made_here) {
    make_directory("existing", 0711);
    EXPECT_EQ(make_directory_tree("existing", 0755, MAKE_DIRECTORY_PARENTS), 0);
    // Success on an existing directory must not touch its mode, so 0711 stays and 0755 is ignored.
    EXPECT_EQ(status_of("existing").st_mode & 0777, 0711u);
    EXPECT_EQ(make_directory_tree("existing/new", 01777, MAKE_DIRECTORY_PARENTS), 0);
    EXPECT_EQ(status_of("existing/new").st_mode & 07777, 01777u);
}

TEST_F(make_directory_test, failures_name_the_path) {
    write_file("file", "");
    make_directory("there");
    struct row {
        const char* path;
        unsigned flags;
        const char* message;
    };
    // With parents the message names the component that failed, 'file', not the path asked for;
    // without them it names the whole path.
    const row rows[] = {
        {"there", 0, "korvane: can't create directory 'there': File exists\n"},
        {"file/x", 0, "korvane: can't create directory 'file/x': Not a directory\n"},
        {"file/x/y", MAKE_DIRECTORY_PARENTS,
         "korvane: can't create directory 'file': File exists\n"},
    };
    for (const row& r : rows) {
        const auto printed =
            capture([&] { EXPECT_EQ(make_directory_tree(r.path, -1, r.flags), -1); });
        EXPECT_EQ(printed.err, r.message) << r.path;
    }
}

} // namespace
