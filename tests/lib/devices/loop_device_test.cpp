// Loop devices are not namespaced: every binding here is of an image file the
// test made, with auto-clear, and is detached again before the test ends.

#include "lib/devices/loop_device.h"

#include <cstring>
#include <fcntl.h>
#include <linux/loop.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "tests/lib/forked_child.h"

namespace {

using loop_device_test = scratch_tree;

constexpr off_t IMAGE_SIZE = 1 << 20;
constexpr std::uint64_t OFFSET = 4096;

// ftruncate only sets the length, so the image is a sparse file that reads as zeros. A failure is
// recorded but the path is still returned.
std::string make_image(const std::string& directory) {
    const std::string path = directory + "/image";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    EXPECT_EQ(ftruncate(fd, IMAGE_SIZE), 0);
    close(fd);
    return path;
}

// The tests ask this before they cover /dev with an empty tmpfs, so the answer is about the host.
bool have_loop_devices() {
    return access("/dev/loop-control", F_OK) == 0;
}

TEST_F(loop_device_test, attach_describe_and_detach) {
    if (!have_loop_devices())
        GTEST_SKIP() << "no loop devices here";
    const std::string image = make_image(root_);
    std::string device;
    // The name of the chosen device comes back in the string and an open descriptor as the result.
    // That descriptor matters with auto-clear: the kernel drops the binding at the last close.
    const int fd = attach_loop_device(device, image.c_str(), OFFSET, LOOP_BIND_AUTOCLEAR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_TRUE(device.starts_with("/dev/loop")) << device;
    EXPECT_EQ(describe_loop_device(device.c_str()), std::to_string(OFFSET) + " " + image);
    loop_info64 info{};
    ASSERT_EQ(ioctl(fd, LOOP_GET_STATUS64, &info), 0);
    EXPECT_TRUE(info.lo_flags & LO_FLAGS_AUTOCLEAR);
    EXPECT_FALSE(info.lo_flags & LO_FLAGS_READ_ONLY);

    // The kernel puts off a detach while another descriptor holds the device open, so the binding
    // is sure to be gone only after the close below. That is why the description is asked for
    // after it.
    EXPECT_EQ(detach_loop_device(device.c_str()), 0);
    close(fd);
    EXPECT_EQ(describe_loop_device(device.c_str()), std::nullopt);
    EXPECT_EQ(detach_loop_device("/nonexistent/loop"), 1);
    std::string missing_file_device;
    EXPECT_EQ(attach_loop_device(missing_file_device, "/nonexistent/image", 0, 0), -ENOENT);
}

TEST_F(loop_device_test, a_read_only_file_is_bound_read_only) {
    if (!have_loop_devices())
        GTEST_SKIP() << "no loop devices here";
    const std::string root = root_;
    run_isolated([&] {
        const std::string image = make_image(root);
        // Binding the directory onto itself makes it a mount of its own, which can then turn
        // read-only without touching the file system around it. It takes two calls because the
        // first bind ignores MS_RDONLY. The image has to exist before that.
        ASSERT_EQ(mount(root.c_str(), root.c_str(), nullptr, MS_BIND, nullptr), 0);
        ASSERT_EQ(mount(nullptr, root.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
                  0);
        std::string device;
        // The flags do not ask for read-only; the binding has to become so because the file cannot
        // be opened for writing.
        const int fd = attach_loop_device(device, image.c_str(), 0, LOOP_BIND_AUTOCLEAR);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        loop_info64 info{};
        ASSERT_EQ(ioctl(fd, LOOP_GET_STATUS64, &info), 0);
        EXPECT_TRUE(info.lo_flags & LO_FLAGS_READ_ONLY);
        EXPECT_EQ(detach_loop_device(device.c_str()), 0);
        close(fd);
    });
}

// The device number of /dev/loop-control, needed to make its node by hand.
constexpr unsigned MISC_MAJOR = 10;
constexpr unsigned LOOP_CONTROL_MINOR = 237;

TEST_F(loop_device_test, the_node_of_a_handed_out_number_is_made_when_missing) {
    if (!have_loop_devices())
        GTEST_SKIP() << "no loop devices here";
    const std::string root = root_;
    run_isolated([&] {
        const std::string image = make_image(root);
        // With only the control node in /dev, the kernel can hand out a number that has no node,
        // and attaching has to make one.
        mount_tmpfs("/dev");
        ASSERT_EQ(
            mknod("/dev/loop-control", S_IFCHR | 0600, makedev(MISC_MAJOR, LOOP_CONTROL_MINOR)), 0);
        // Without this the usual umask of 022 would turn 0660 into 0640, and the mode check below
        // would test the umask instead of the mode asked for.
        umask(0);
        std::string device;
        const int fd = attach_loop_device(device, image.c_str(), 0, LOOP_BIND_AUTOCLEAR);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        struct stat node;
        ASSERT_EQ(stat(device.c_str(), &node), 0);
        EXPECT_TRUE(S_ISBLK(node.st_mode));
        // 7 is the block major of loop devices.
        EXPECT_EQ(major(node.st_rdev), 7u);
        EXPECT_EQ(node.st_mode & 0777, 0660u);
        EXPECT_EQ(describe_loop_device(device.c_str()), "0 " + image);
        EXPECT_EQ(detach_loop_device(device.c_str()), 0);
        close(fd);
    });
}

TEST_F(loop_device_test, without_loop_control_nodes_are_made_group_readable_only) {
    if (!have_loop_devices())
        GTEST_SKIP() << "no loop devices here";
    const std::string root = root_;
    run_isolated([&] {
        const std::string image = make_image(root);
        mount_tmpfs("/dev");
        umask(0);
        // -2 reports that there is no control device; attaching then has to find a device by
        // trying nodes itself.
        EXPECT_EQ(allocate_free_loop_number(), -2);
        std::string device;
        const int fd = attach_loop_device(device, image.c_str(), 0, LOOP_BIND_AUTOCLEAR);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        struct stat node;
        ASSERT_EQ(stat(device.c_str(), &node), 0);
        EXPECT_TRUE(S_ISBLK(node.st_mode));
        EXPECT_EQ(node.st_mode & 0777, 0660u);
        EXPECT_EQ(describe_loop_device(device.c_str()), "0 " + image);
        EXPECT_EQ(detach_loop_device(device.c_str()), 0);
        close(fd);
        // a node that is not a block device ends the scan
        ASSERT_EQ(unlink("/dev/loop0"), 0);
        ASSERT_EQ(mkfifo("/dev/loop0", 0600), 0);
        std::string none;
        // This failure is -1 with the cause in errno, whereas a missing image file gives the
        // negative error number itself.
        EXPECT_EQ(attach_loop_device(none, image.c_str(), 0, LOOP_BIND_AUTOCLEAR), -1);
        EXPECT_EQ(errno, ENOTBLK);
    });
}

} // namespace
