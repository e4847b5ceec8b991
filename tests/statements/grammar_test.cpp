// The grammar tables: keyword order and codes, aliases, node slots and flags.
#include "statements/grammar.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Each keyword text is stored as one length byte followed by that many characters with no
// terminator, so the string is built from the length. The index is zero-based while token codes
// start at 1, so callers holding a code pass code - 1.
std::string entry(const vm::ParseEnv& env, int i) {
  const uint8_t* e = env.keyword_texts + env.keyword_offsets[i];
  return std::string(reinterpret_cast<const char*>(e + 1), e[0]);
}

TEST(Grammar, KeywordTableIsInTokenCodeOrderAndSorted) {
  const vm::ParseEnv& env = vm::parse_env_template();
  ASSERT_EQ(env.n_keyword_entries, 126);
  EXPECT_EQ(env.first_nonterminal, 127);
  EXPECT_EQ(env.n_terminals, 126);
  EXPECT_EQ(env.n_token_classes, 19);
  // Code c sits at index c - 1; the lookups by code in the tests below rest on this.
  for (int i = 0; i < env.n_keyword_entries; ++i) EXPECT_EQ(env.keyword_codes[i], i + 1);
  // These entries pin the borders between the groups: 19 token classes at indexes 0 to 18,
  // punctuation from 19 to 25, keywords from 26. The closing "$$$" is left out of the order check
  // below, because '$' sorts before the letters and underscore.
  EXPECT_EQ(entry(env, 0), "ENDJB");
  EXPECT_EQ(entry(env, 18), "RESERVED5");
  EXPECT_EQ(entry(env, 19), "(");
  EXPECT_EQ(entry(env, 25), "=");
  EXPECT_EQ(entry(env, 26), "ADIAG");
  EXPECT_EQ(entry(env, 124), "_NUMERIC_");
  EXPECT_EQ(entry(env, 125), "$$$");
  // Keywords proper are in ascending byte order, which fixes their codes.
  for (int i = 27; i < 125; ++i) EXPECT_LT(entry(env, i - 1), entry(env, i)) << i;
  EXPECT_EQ(entry(env, vm::kKwVELMARIK - 1), "VELMARIK");
  EXPECT_EQ(entry(env, vm::kKwSE_ - 1), "SE$");
}

TEST(Grammar, EveryDollarKeywordIsAHiddenAliasOfAKeyword) {
  const vm::ParseEnv& env = vm::parse_env_template();
  // Collects the alias codes so that the second loop can check the other direction: a keyword
  // ending in '$' that has no entry in the alias table would pass the first loop unnoticed.
  std::set<int> aliases;
  for (int i = 0; i < env.n_hidden_aliases; ++i) {
    const vm::KeywordAlias& a = env.hidden_aliases[i];
    EXPECT_EQ(entry(env, a.alias - 1).back(), '$');
    EXPECT_NE(entry(env, a.main - 1).back(), '$');
    aliases.insert(a.alias);
  }
  for (int c = vm::kTokFirstKeyword; c <= vm::kTokLastKeyword; ++c) {
    if (entry(env, c - 1).back() == '$') {
      EXPECT_TRUE(aliases.count(c)) << entry(env, c - 1);
    }
  }
}

// Searches the template's statement table by keyword code and returns a pointer into that table,
// or null when no statement starts with the keyword. Callers that dereference the result at once
// rely on the statement being there.
const vm::StatementDef* statement(int keyword) {
  const vm::ParseEnv& env = vm::parse_env_template();
  for (int i = 0; i < env.n_statements; ++i)
    if (env.statements[i].keyword == keyword) return &env.statements[i];
  return nullptr;
}

TEST(Grammar, NodeShapeOfTheStatements) {
  const vm::StatementDef* proc = statement(vm::kKwVELMARIK);
  ASSERT_NE(proc, nullptr);
  EXPECT_TRUE(proc->procedure);
  EXPECT_STREQ(proc->node_kind, "VELMARIK");
  EXPECT_STREQ(statement(vm::kKwMODEL)->node_kind, "MODEL   ");
  EXPECT_STREQ(statement(vm::kKwOUTPUT)->node_kind, "OUTPUT  ");
  EXPECT_STREQ(statement(vm::kKwSCORE)->node_kind, "SCORE   ");
  // BY, FREQ, ID and WEIGHT fill slots 0, 3, 4 and 2 of the procedure node.
  const int nodeless[4][2] = {{vm::kKwBY, 0}, {vm::kKwFREQ, 3}, {vm::kKwID, 4}, {vm::kKwWEIGHT, 2}};
  for (const auto& nl : nodeless) {
    const vm::StatementDef* s = statement(nl[0]);
    ASSERT_NE(s, nullptr);
    // A null kind means the statement makes no node of its own; its single element goes to a slot
    // of the procedure's node.
    EXPECT_EQ(s->node_kind, nullptr);
    ASSERT_EQ(s->n_elements, 1);
    EXPECT_EQ(s->elements[0].slot, nl[1]);
  }
  EXPECT_TRUE(statement(vm::kKwFREQ)->elements[0].numeric);
  EXPECT_TRUE(statement(vm::kKwWEIGHT)->elements[0].numeric);
  EXPECT_FALSE(statement(vm::kKwID)->elements[0].numeric);
  // MODEL: dependents slot 1, parametric 2, smoothing 3 (in parentheses).
  const vm::StatementDef* model = statement(vm::kKwMODEL);
  EXPECT_EQ(model->elements[0].slot, 1);
  EXPECT_EQ(model->elements[2].slot, 2);
  EXPECT_EQ(model->elements[3].slot, 3);
  EXPECT_EQ(model->elements[3].token, vm::kTokLParen);
}

// Slot -1 marks an option that carries no value and only raises a flag, as NOINT and P do. Flag 0
// means the option has just a slot, and RANGE uses both.
TEST(Grammar, ModelOptionSlots) {
  const vm::StatementDef* model = statement(vm::kKwMODEL);
  struct {
    int kw, slot, flag;
  } want[] = {{vm::kKwLAMBDA, 4, 0},  {vm::kKwDISTANCE, 5, 0},    {vm::kKwK, 6, 0},
              {vm::kKwDF, 7, 0},      {vm::kKwM, 8, 0},           {vm::kKwLAMBDA0, 9, 0},
              {vm::kKwALPHA, 10, 0},  {vm::kKwLOGNLAMBDA, 11, 0}, {vm::kKwLOGNLAMBDA0, 12, 0},
              {vm::kKwMETHOD, 13, 0}, {vm::kKwNOINT, -1, 1},      {vm::kKwP, -1, 2},
              {vm::kKwRANGE, 14, 3}};
  for (const auto& w : want) {
    const vm::OptionDef* o = nullptr;
    for (int i = 0; i < model->n_options; ++i)
      if (model->options[i].keyword == w.kw) o = &model->options[i];
    ASSERT_NE(o, nullptr) << w.kw;
    EXPECT_EQ(o->slot, w.slot) << w.kw;
    EXPECT_EQ(o->flag, w.flag) << w.kw;
  }
}

}  // namespace
