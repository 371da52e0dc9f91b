// DerFree walks any tree in one pass with no recursion: deep and wide trees
// are freed whole (ASan's leak check sees anything left), a subtree is freed
// without its siblings.
#include <gtest/gtest.h>

#include <vector>

#include "asn1/der.h"

namespace corvane::asn1 {
namespace {

TEST(DerFree, DeepChainWithoutRecursion) {
    DerNode* node = nullptr;
    const uint8_t byte = 0x42;
    ASSERT_EQ(DerNewOctetString(&byte, 1, &node), Status::Ok);
    // Far deeper than any stack would hold frames for.
    for (int i = 0; i < 200000; ++i) ASSERT_EQ(DerWrap(0x30, &node), Status::Ok);
    DerFree(&node);
    EXPECT_EQ(node, nullptr);
}

TEST(DerFree, WideAndMixedTree) {
    DerNode* root = nullptr;
    ASSERT_EQ(DerNewSequence(&root), Status::Ok);
    for (int i = 0; i < 2000; ++i) {
        DerNode* seq = nullptr;
        ASSERT_EQ(DerNewSequence(&seq), Status::Ok);
        for (int k = 0; k < i % 4; ++k) {
            DerNode* leaf = nullptr;
            const uint8_t b[3] = {static_cast<uint8_t>(i), 1, 2};
            ASSERT_EQ(DerNewOctetString(b, sizeof b, &leaf), Status::Ok);
            ASSERT_EQ(DerAppendChild(seq, leaf), Status::Ok);
        }
        if (i % 3 == 0) {
            ASSERT_EQ(DerWrap(0x31, &seq), Status::Ok);
        }
        ASSERT_EQ(DerAppendChild(root, seq), Status::Ok);
    }
    DerFree(&root);
}

TEST(DerFree, SubtreeLeavesItsSiblings) {
    // SEQUENCE { SEQUENCE { INTEGER 1 }, INTEGER 2, SEQUENCE { INTEGER 3 } }
    const std::vector<uint8_t> der = {0x30, 0x0D, 0x30, 0x03, 0x02, 0x01, 0x01, 0x02,
                                      0x01, 0x02, 0x30, 0x03, 0x02, 0x01, 0x03};
    DerNode* root = nullptr;
    ASSERT_EQ(DerParse(der.data(), static_cast<uint32_t>(der.size()), &root), Status::Ok);
    DerNode* first = root->child;
    ASSERT_NE(first, nullptr);
    root->child = first->next;
    DerFree(first);
    // The rest of the tree is intact and still encodes.
    ASSERT_NE(root->child, nullptr);
    EXPECT_EQ(root->child->tag, 0x02);
    ASSERT_NE(root->child->next, nullptr);
    ASSERT_NE(root->child->next->child, nullptr);
    EXPECT_EQ(root->child->next->child->content[0], 0x03);
    DerFree(&root);
}

}  // namespace
}  // namespace corvane::asn1
