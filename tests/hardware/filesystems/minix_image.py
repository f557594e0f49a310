"""A writer of minix filesystem images with files in them, for tests and
benchmarks: the machine's own checker vouches for what it writes, so images
that a test then damages on purpose start out sound."""

import stat
import struct

BLOCK = 1024
MAGICS = {(1, 14): 0x137F, (1, 30): 0x138F, (2, 14): 0x2468, (2, 30): 0x2478}
MAX_SIZE = {1: (7 + 512 + 512 * 512) * BLOCK, 2: 0x7FFFFFFF}


class MinixImage:
    def __init__(self, blocks, inodes, version=1, namelen=30):
        self.version, self.namelen, self.blocks = version, namelen, blocks
        self.per_inode_block = 32 if version == 1 else 16
        self.inodes = -(-inodes // self.per_inode_block) * self.per_inode_block
        self.imap_blocks = (self.inodes + 8192) >> 13
        self.table_blocks = self.inodes // self.per_inode_block
        zmap = 0
        while True:
            first = 2 + self.imap_blocks + zmap + self.table_blocks
            new = (blocks - first + 8192) >> 13
            if new == zmap:
                break
            zmap = new
        self.zmap_blocks, self.first_zone = zmap, first
        self.next_zone = first
        self.data = {}          # zone -> bytes
        self.nodes = {}         # inode -> dict(mode, links, size, zones, entries)
        self.next_inode = 1
        self.root = self._new_inode(stat.S_IFDIR | 0o755)
        self._add_entry(self.root, ".", self.root)
        self._add_entry(self.root, "..", self.root)

    # ---- building ----

    def _new_inode(self, mode):
        number = self.next_inode
        self.next_inode += 1
        assert number <= self.inodes, "out of inodes"
        self.nodes[number] = {"mode": mode, "links": 0, "size": 0, "zones": [], "entries": [],
                              "rdev": 0}
        return number

    def _zone(self):
        zone = self.next_zone
        self.next_zone += 1
        assert zone < self.blocks, "out of zones"
        return zone

    def _add_entry(self, directory, name, number):
        self.nodes[directory]["entries"].append((name, number))
        self.nodes[number]["links"] += 1

    def mkdir(self, parent, name):
        number = self._new_inode(stat.S_IFDIR | 0o755)
        self._add_entry(parent, name, number)
        self._add_entry(number, ".", number)
        self._add_entry(number, "..", parent)
        return number

    def file(self, parent, name, content=b"", mode=stat.S_IFREG | 0o644):
        number = self._new_inode(mode)
        self._add_entry(parent, name, number)
        self.nodes[number]["size"] = len(content)
        for at in range(0, len(content), BLOCK):
            zone = self._zone()
            self.data[zone] = content[at:at + BLOCK]
            self.nodes[number]["zones"].append(zone)
        return number

    def symlink(self, parent, name, target):
        return self.file(parent, name, target.encode(), stat.S_IFLNK | 0o777)

    def node(self, parent, name, mode, rdev):
        """A device node, FIFO or socket; rdev goes where a file's first zone is."""
        number = self._new_inode(mode)
        self._add_entry(parent, name, number)
        self.nodes[number]["rdev"] = rdev
        return number

    def link(self, parent, name, number):
        self._add_entry(parent, name, number)

    # ---- writing ----

    def _entry_bytes(self, entries):
        size = self.namelen + 2
        out = bytearray()
        for name, number in entries:
            raw = name.encode()[:self.namelen]
            out += struct.pack("<H", number) + raw + bytes(size - 2 - len(raw))
        return bytes(out)

    def _zone_slots(self, zones):
        """Direct zones and the indirect trees of a file's zone list."""
        per = 512 if self.version == 1 else 256
        code = "<H" if self.version == 1 else "<I"
        slots = list(zones[:7]) + [0] * (7 - len(zones[:7]))
        rest = list(zones[7:])
        levels = 2 if self.version == 1 else 3
        for level in range(1, levels + 1):
            capacity = per ** level
            part, rest = rest[:capacity], rest[capacity:]
            slots.append(self._indirect(part, level, per, code) if part else 0)
        assert not rest, "file too large"
        return slots

    def _indirect(self, zones, level, per, code):
        zone = self._zone()
        if level == 1:
            children = zones
        else:
            step = per ** (level - 1)
            children = [self._indirect(zones[i:i + step], level - 1, per, code)
                        for i in range(0, len(zones), step)]
        self.data[zone] = b"".join(struct.pack(code, c) for c in children)
        return zone

    def _finish_directories(self):
        for number, node in self.nodes.items():
            if not stat.S_ISDIR(node["mode"]):
                continue
            content = self._entry_bytes(node["entries"])
            node["size"] = len(content)
            for at in range(0, len(content), BLOCK):
                zone = self._zone()
                self.data[zone] = content[at:at + BLOCK]
                node["zones"].append(zone)

    def _inode_bytes(self, number):
        node = self.nodes.get(number)
        if node is None:
            return bytes(32 if self.version == 1 else 64)
        slots = self._zone_slots(node["zones"]) if not node["rdev"] else [node["rdev"]] + [0] * (
            8 if self.version == 1 else 9)
        if self.version == 1:
            return struct.pack("<HHIIBB9H", node["mode"], 0, node["size"], 0, 0, node["links"],
                               *slots)
        return struct.pack("<HHHHIIII10I", node["mode"], node["links"], 0, 0, node["size"], 0, 0, 0,
                           *slots)

    def write(self, path):
        self._finish_directories()
        table = b"".join(self._inode_bytes(n) for n in range(1, self.inodes + 1))
        imap = bytearray(b"\xff" * (self.imap_blocks * BLOCK))
        for number in range(1, self.inodes + 1):
            if number not in self.nodes:
                imap[number >> 3] &= ~(1 << (number & 7)) & 0xFF
        zmap = bytearray(b"\xff" * (self.zmap_blocks * BLOCK))
        for zone in range(self.first_zone, self.blocks):
            if zone not in self.data:
                bit = zone - self.first_zone + 1
                zmap[bit >> 3] &= ~(1 << (bit & 7)) & 0xFF
        nzones, zones = (self.blocks, 0) if self.version == 1 else (0, self.blocks)
        superblock = struct.pack("<HHHHHHIHHI", self.inodes, nzones, self.imap_blocks,
                                 self.zmap_blocks, self.first_zone, 0, MAX_SIZE[self.version],
                                 MAGICS[(self.version, self.namelen)], 1, zones)
        with open(path, "wb") as f:
            f.truncate(self.blocks * BLOCK)
            f.seek(BLOCK)
            f.write(superblock)
            f.seek(2 * BLOCK)
            f.write(imap + zmap + table)
            for zone, content in sorted(self.data.items()):
                f.seek(zone * BLOCK)
                f.write(content)
