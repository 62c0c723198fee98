"""What the table generators share: a value for every code point up to U+10FFFF laid out
in two stages (each block of 256 code points names one of the distinct blocks, which
packs the values of its code points several to a byte), printed as C++ arrays."""


def two_stages(value, bits):
    """stage1: the distinct block each block of 256 code points uses; stage2: those blocks,
    packed 8 // bits values to a byte, the lowest bits first."""
    per_byte = 8 // bits
    blocks = {}
    stage1 = []
    stage2 = []
    for block in range(0x110000 // 256):
        values = tuple(value(cp) for cp in range(block * 256, block * 256 + 256))
        if values not in blocks:
            blocks[values] = len(stage2)
            packed = []
            for i in range(0, 256, per_byte):
                byte = 0
                for j in range(per_byte):
                    byte |= values[i + j] << (bits * j)
                packed.append(byte)
            stage2.append(packed)
        stage1.append(blocks[values])
    assert len(stage2) <= 256
    return stage1, stage2


def rows(values, fmt):
    line = "   "
    for v in values:
        item = " " + fmt % v + ","
        if len(line) + len(item) > 110:
            print(line)
            line = "   "
        line += item
    if line.strip():
        print(line)


def print_arrays(blocks_name, data_name, stage1, stage2):
    print("inline constexpr std::uint8_t %s[%d] = {" % (blocks_name, len(stage1)))
    rows(stage1, "%d")
    print("};")
    print()
    print("inline constexpr std::uint8_t %s[%d][%d] = {" % (data_name, len(stage2), len(stage2[0])))
    for packed in stage2:
        print("    {")
        rows(packed, "0x%02X")
        print("    },")
    print("};")
