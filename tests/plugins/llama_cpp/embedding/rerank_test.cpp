// Reranking through the C interface with the real plug-in on generated cross-encoders.
#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "embedding_support.h"

namespace embedding_test {
namespace {

// An absolute bound on score differences, not a relative one. It leaves room for floating-point
// rounding when the same pair is evaluated in a larger batch or through another call path.
constexpr float kTolerance = 1e-5f;

const char* const kWords[] = {"what", "is", "a", "cat", "dog", "an", "animal", "hello", "world", "x", "y", "z"};

// Draws words from kWords with replacement and joins them with single spaces, so zero words give
// an empty string. Each call advances the caller's generator. A fixed seed repeats the same texts
// from run to run, but another standard library may pick different ones, because the
// distribution's algorithm is left to the implementation.
std::string random_text(std::mt19937& rng, size_t words) {
    // Both bounds are inclusive, hence the minus one: twelve words give indices 0 to 11.
    std::uniform_int_distribution<size_t> pick(0, std::size(kWords) - 1);
    std::string text;
    for (size_t i = 0; i < words; ++i) text += (i ? " " : "") + std::string(kWords[pick(rng)]);
    return text;
}

std::string repeated(const char* word, size_t count) {
    std::string text;
    // The separator is a bare const char*, so the word must become a std::string for + to
    // concatenate. "a" with count 3 gives "a a a".
    for (size_t i = 0; i < count; ++i) text += (i ? " " : "") + std::string(word);
    return text;
}

// rerank.gguf has no template, and its vocabulary asks for a beginning token and an end token but no
// separator, without having an end-of-sequence token: the separator takes the end token's place, after
// the query and after the document.
std::vector<llama_token> expected_pair(const Reference& reference, const std::string& query,
                                       const std::string& document) {
    // These expectations pin the facts the layout rests on, so a fixture with another vocabulary
    // shows up here and not only as a wrong score. They are EXPECT because ASSERT can only be used
    // in a function returning void.
    const llama_vocab* vocab = reference.vocab();
    EXPECT_EQ(reference.rerank_template(), "");
    EXPECT_TRUE(llama_vocab_get_add_bos(vocab));
    EXPECT_TRUE(llama_vocab_get_add_eos(vocab));
    EXPECT_FALSE(llama_vocab_get_add_sep(vocab));
    EXPECT_EQ(llama_vocab_eos(vocab), LLAMA_TOKEN_NULL);
    std::vector<llama_token> pair = {llama_vocab_bos(vocab)};
    // Neither flag is set: no tokens are added around the text, and nothing in it is read as a
    // special token. With the beginning token and two separators pushed by hand, a pair is as long
    // as query plus document plus three.
    for (llama_token t : reference.tokenize(query, false, false)) pair.push_back(t);
    pair.push_back(llama_vocab_sep(vocab));
    for (llama_token t : reference.tokenize(document, false, false)) pair.push_back(t);
    pair.push_back(llama_vocab_sep(vocab));
    return pair;
}

TEST(EmbeddingRerank, PairLayoutWithoutTemplateFollowsTheVocabulary) {
    REQUIRE_FIXTURE(path, "rerank.gguf");
    Reference reference(path);
    ASSERT_TRUE(reference.loaded());
    Embedder model(path);
    ASSERT_EQ(model.status(), ZELKO_SUCCESS);
    const std::string query = "what is a cat";
    // "[SEP]" inside a text is not a special token here: texts are tokenized without special parsing
    const std::vector<std::string> documents = {"a cat is an animal", "hello world", "dog", "a [SEP] b"};
    const Ranked got = rerank(model, query, documents);
    // Must stop here on failure, since the loop indexes got.scores once for each document.
    ASSERT_EQ(got.status, ZELKO_SUCCESS);
    for (size_t i = 0; i < documents.size(); ++i) {
        EXPECT_NEAR(got.scores[i], reference.rank_score(expected_pair(reference, query, documents[i])), kTolerance)
            << documents[i];
    }
}

TEST(EmbeddingRerank, TemplateTakesTheQueryFirstThenTheDocument) {
    REQUIRE_FIXTURE(path, "rerank-template.gguf");
    Reference reference(path);
    ASSERT_TRUE(reference.loaded());
    // The pieces tokenized below are this template cut by hand at its placeholders, so its exact
    // text is pinned first.
    ASSERT_EQ(reference.rerank_template(), "query: {query}[SEP]document: {document}");
    Embedder model(path);
    ASSERT_EQ(model.status(), ZELKO_SUCCESS);

    // The template's own text is parsed for special tokens; caller text is plain text, and placeholders
    // are only those of the template.
    const auto expected = [&](const std::string& query, const std::string& document) {
        // Tokenizing one text with and without added tokens exposes the opening and closing tokens
        // as the front and back of the longer result, so their ids need not be known here.
        const std::vector<llama_token> bare = reference.tokenize("a", false, false);
        const std::vector<llama_token> wrapped = reference.tokenize("a", true, false);
        EXPECT_EQ(wrapped.size(), bare.size() + 2) << "the vocabulary wraps a text in two tokens";
        std::vector<llama_token> pair{wrapped.front()};
        // Each piece is tokenized by itself because the special flag differs between template text
        // and caller text. For the query "what is {document}" and the document "a dog", the pieces
        // are "query: ", "what is {document}", "[SEP]document: " and "a dog", and the braces in
        // the query stay literal.
        for (const auto& [text, special] : std::vector<std::pair<std::string, bool>>{
                 {"query: ", true}, {query, false}, {"[SEP]document: ", true}, {document, false}}) {
            for (llama_token t : reference.tokenize(text, false, special)) pair.push_back(t);
        }
        pair.push_back(wrapped.back());
        return pair;
    };
    const struct {
        const char* query;
        const char* document;
    } cases[] = {
        {"what is a cat", "a cat is an animal"},
        {"what is {document}", "a dog"},
        {"{query} and {document}", "dog"},
        {"cat", "{query} or {document}"},
        {"cat[SEP]dog", "hello"},
        {"cat", "dog[SEP]hello"},
    };
    // Filled in case order, so indices 4 and 5 are the two "[SEP]" cases. A failed ASSERT in the
    // loop leaves the test before those indices are read.
    std::vector<float> scores;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.query) + " / " + c.document);
        const Ranked got = rerank(model, c.query, {c.document});
        ASSERT_EQ(got.status, ZELKO_SUCCESS);
        EXPECT_NEAR(got.scores[0], reference.rank_score(expected(c.query, c.document)), kTolerance);
        scores.push_back(got.scores[0]);
    }
    // Separator text moved from the document into the query is not a separator: the pairs differ.
    EXPECT_NE(scores[4], scores[5]);
}

TEST(EmbeddingRerank, DocumentsScoredTogetherEqualDocumentsScoredAlone) {
    for (const char* name : {"rerank.gguf", "rerank-template.gguf"}) {
        SCOPED_TRACE(name);
        const std::string path = fixture(name);
        // Skipping returns from the whole test, so if the first fixture is absent the second is
        // not tried either.
        if (path.empty()) GTEST_SKIP() << "fixture " << name << " not found in ZELKO_FIXTURES_DIR";
        Embedder model(path);
        ASSERT_EQ(model.status(), ZELKO_SUCCESS);
        // Seeded inside the loop, so both models score the same documents.
        std::mt19937 rng(40);
        std::vector<std::string> documents;
        // The lengths are uneven and unsorted, so a score returned in the wrong position, or
        // changed by its neighbours in the batch, differs from the score alone.
        for (size_t words : {1u, 9u, 3u, 20u, 5u, 2u, 14u}) documents.push_back(random_text(rng, words));
        const std::string query = "what is an animal";
        const Ranked together = rerank(model, query, documents);
        ASSERT_EQ(together.status, ZELKO_SUCCESS);
        bool negative = false;
        for (size_t i = 0; i < documents.size(); ++i) {
            const Ranked alone = rerank(model, query, {documents[i]});
            ASSERT_EQ(alone.status, ZELKO_SUCCESS);
            EXPECT_NEAR(together.scores[i], alone.scores[0], kTolerance) << documents[i];
            negative = negative || together.scores[i] < 0.0f;
        }
        // raw classifier values, not squashed into (0, 1)
        const auto [low, high] = std::minmax_element(together.scores.begin(), together.scores.end());
        // One value outside the unit interval is enough proof: scores from -0.4 to 0.7 pass, while
        // 0.1 to 0.9 would fail because a sigmoid could have produced them.
        EXPECT_TRUE(negative || *high > 1.0f) << "scores between " << *low << " and " << *high;
    }
}

TEST(EmbeddingRerank, OnlyModelsWithAClassifierHeadRerank) {
    const struct {
        const char* model;
        bool reranks;
    } cases[] = {{"bert-mean.gguf", false}, {"bert-cls.gguf", false}, {"bert-none.gguf", false},
                 {"rerank.gguf", true}, {"rerank-template.gguf", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        const std::string path = fixture(c.model);
        if (path.empty()) GTEST_SKIP() << "fixture " << c.model << " not found in ZELKO_FIXTURES_DIR";
        CreateOptions options;
        // Mean pooling is requested for the rerank models as well, so they must still rerank when
        // the handle was created with a pooling other than rank.
        options.pooling = ZELKO_POOLING_MEAN;
        Embedder model(path, options);
        ASSERT_EQ(model.status(), ZELKO_SUCCESS);
        LogCapture log;
        const Ranked ranked = rerank(model, "what is a cat", {"a cat", "a dog"});
        if (c.reranks) {
            EXPECT_EQ(ranked.status, ZELKO_SUCCESS);
            EXPECT_FALSE(log.contains("classifier outputs"));
        } else {
            EXPECT_EQ(ranked.status, ZELKO_ERROR_PARAM_NOT_SUPPORTED);
            EXPECT_TRUE(log.contains(
                "llama_cpp embedding: model reports 0 classifier outputs; rerank only supports exactly 1 "
                "(no classifier head means this model cannot rerank at all)"));
        }
        // encoding works with either kind
        const Encoded encoded = encode(model, std::vector<std::vector<int64_t>>{{101, 87, 88, 102}});
        // This runs on the handle that has just reranked or refused to, so a refusal must leave it
        // usable.
        ASSERT_EQ(encoded.status, ZELKO_SUCCESS);
        EXPECT_EQ(encoded.vectors[0].size(), 32u);
    }
}

TEST(EmbeddingRerank, RankPooledEncodingKeepsOnlyTheClassifierValue) {
    REQUIRE_FIXTURE(path, "rerank.gguf");
    Embedder model(path);  // the model's own pooling: rank
    ASSERT_EQ(model.status(), ZELKO_SUCCESS);
    const Encoded encoded = encode(model, std::vector<std::vector<int64_t>>{{101, 87, 88, 102}, {101, 5, 102}});
    ASSERT_EQ(encoded.status, ZELKO_SUCCESS);
    for (const auto& v : encoded.vectors) {
        ASSERT_EQ(v.size(), 32u);
        EXPECT_TRUE(std::isfinite(v[0]));
        // Starts after the classifier value. The comparison is exact: the rest of the full-width
        // vector must be zero, not merely small.
        for (size_t e = 1; e < v.size(); ++e) EXPECT_EQ(v[e], 0.0f) << "element " << e;
    }
}

TEST(EmbeddingRerank, PairAtTheTrainedLengthIsAcceptedOneMoreIsRefused) {
    REQUIRE_FIXTURE(path, "rerank.gguf");
    Reference reference(path);
    ASSERT_TRUE(reference.loaded());
    // Each word is expected to become one token: 1 + 255 + 1 + 254 + 1 makes 512, and one more
    // document word makes 513.
    const std::string query = repeated("a", 255);
    const std::string fits = repeated("b", 254);
    const std::string over = repeated("b", 255);
    ASSERT_EQ(expected_pair(reference, query, fits).size(), 512u);  // the trained length
    Embedder model(path);
    ASSERT_EQ(model.status(), ZELKO_SUCCESS);

    const Ranked at_limit = rerank(model, query, {fits});
    ASSERT_EQ(at_limit.status, ZELKO_SUCCESS);
    {
        LogCapture log;
        // The short document is pair 0 and would fit, so the message must name index 1, and one
        // oversized pair fails the whole call.
        EXPECT_EQ(rerank(model, query, {"cat", over}).status, ZELKO_ERROR_INVALID_INPUT);
        EXPECT_TRUE(log.contains("llama_cpp embedding: rerank pair 1 has 513 tokens, model was trained for 512"));
    }
    const Ranked again = rerank(model, query, {fits});
    ASSERT_EQ(again.status, ZELKO_SUCCESS);
    // Compared without tolerance: the same single pair on the same handle must give identical
    // scores, so the refused call may not leave any state behind.
    EXPECT_EQ(again.scores, at_limit.scores);
}

TEST(EmbeddingRerank, ThreeHundredDocumentsScoreAsTheyDoAlone) {
    REQUIRE_FIXTURE(path, "rerank.gguf");
    Embedder model(path);
    ASSERT_EQ(model.status(), ZELKO_SUCCESS);
    std::mt19937 rng(301);
    std::uniform_int_distribution<size_t> words(1, 30);
    std::vector<std::string> documents;
    // The length is drawn first and the words after it, from the same generator, so changing the
    // range also changes the documents that follow.
    for (int i = 0; i < 300; ++i) documents.push_back(random_text(rng, words(rng)));
    const std::string query = "is a cat an animal";
    const Ranked together = rerank(model, query, documents);
    ASSERT_EQ(together.status, ZELKO_SUCCESS);
    ASSERT_EQ(together.scores.size(), documents.size());
    for (size_t i = 0; i < documents.size(); ++i) {
        const Ranked alone = rerank(model, query, {documents[i]});
        ASSERT_EQ(alone.status, ZELKO_SUCCESS);
        // ASSERT stops at the first mismatch, where EXPECT could print up to three hundred.
        ASSERT_NEAR(together.scores[i], alone.scores[0], kTolerance) << "document " << i;
    }
}

}  // namespace
}  // namespace embedding_test
