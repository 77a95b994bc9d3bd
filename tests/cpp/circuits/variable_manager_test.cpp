/*
 * Tests VariableManager, which groups parameters by name into symbols. A named parameter joins the
 * group of its name, and groups stay in first-seen order. A parameter built with a value adds no
 * symbol. setValue assigns one value to a whole group. merge appends another manager's parameters
 * as they stand at merge time. symbolCount counts names, while variableCount counts only names
 * that still have a parameter without a value.
 */
#include "circuits/variable_manager.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "circuit_test_support.h"
#include "circuits/parameter.h"

namespace {

using circuit_test::var;
using Symb::Parameter;
using Symb::VariableManager;

std::vector<std::string> manager_symbol_names(const VariableManager& vm) {
    std::vector<std::string> names;
    // Each group's first parameter names it; at throws if a group is empty.
    for (auto const& group : vm.variables()) names.push_back(group.at(0)->name());
    return names;
}

TEST(VariableManager, FixedParametersAreNotSymbols) {
    VariableManager vm;
    vm.addParameter(std::make_shared<Parameter>(0.5));
    EXPECT_EQ(vm.symbolCount(), 0u);
    EXPECT_EQ(vm.variableCount(), 0u);
    EXPECT_TRUE(vm.variables().empty());
}

TEST(VariableManager, SameNameGroupsIntoOneSymbol) {
    VariableManager vm;
    auto x1 = var("x");
    auto x2 = var("x");
    auto y = var("y");
    vm.addParameter(x1);
    vm.addParameter(y);
    // x2 arrives after y yet joins x's group, which keeps its first-seen position.
    vm.addParameter(x2);
    EXPECT_EQ(vm.symbolCount(), 2u);
    EXPECT_EQ(vm.variableCount(), 2u);
    ASSERT_EQ(vm.variables().size(), 2u);
    EXPECT_EQ(vm.variables()[0], (VariableManager::Group{x1, x2}));
    EXPECT_EQ(vm.variables()[1], (VariableManager::Group{y}));

    EXPECT_TRUE(vm.setValue("x", 0.75));
    EXPECT_EQ(x1->value(), 0.75);
    EXPECT_EQ(x2->value(), 0.75);
    EXPECT_FALSE(y->hasValue());

    // An unknown name returns false and changes no parameter.
    EXPECT_FALSE(vm.setValue("z", 1.0));
    EXPECT_FALSE(y->hasValue());
    EXPECT_EQ(x1->value(), 0.75);
}

TEST(VariableManager, SymbolsWithValuesStayButNoLongerCountAsVariables) {
    VariableManager vm;
    auto x1 = var("x");
    auto x2 = var("x");
    vm.addParameter(x1);
    vm.addParameter(x2);
    x1->setValue(1.0);
    EXPECT_EQ(vm.variableCount(), 1u) << "one parameter of x still has no value";
    x2->setValue(1.0);
    // A symbol leaves the variable count only once all its parameters have values, yet it still
    // counts as a symbol.
    EXPECT_EQ(vm.variableCount(), 0u);
    EXPECT_EQ(vm.symbolCount(), 1u);
    EXPECT_TRUE(vm.setValue("x", 2.0));
    EXPECT_EQ(x2->value(), 2.0);
}

TEST(VariableManager, MergeOrdersByMergeThenByName) {
    VariableManager other;
    auto b = var("b");
    auto a = var("a");
    other.addParameter(b);
    other.addParameter(a);
    EXPECT_EQ(manager_symbol_names(other), (std::vector<std::string>{"b", "a"}));

    VariableManager vm;
    auto c = var("c");
    auto a2 = var("a");
    vm.addParameter(c);
    vm.addParameter(a2);
    vm.merge(other);
    // Existing names keep their place and new ones go after them. merge takes other's names
    // sorted, so a is handled before b although other holds b first.
    EXPECT_EQ(manager_symbol_names(vm), (std::vector<std::string>{"c", "a", "b"}));
    // Shared, not copied; a known name extends its group.
    EXPECT_EQ(vm.variables()[1], (VariableManager::Group{a2, a}));
    EXPECT_EQ(vm.variables()[2], (VariableManager::Group{b}));

    VariableManager empty;
    empty.merge(other);
    // Merging into an empty manager shows the sorted order directly: a, b rather than other's b,
    // a.
    EXPECT_EQ(manager_symbol_names(empty), (std::vector<std::string>{"a", "b"}));
}

TEST(VariableManager, MergeIsASnapshot) {
    VariableManager other;
    other.addParameter(var("a"));
    VariableManager vm;
    vm.merge(other);
    other.addParameter(var("b"));
    other.addParameter(var("a"));
    // Parameters added to other after the merge do not reach vm.
    EXPECT_EQ(vm.symbolCount(), 1u);
    EXPECT_EQ(vm.variables()[0].size(), 1u);
}

TEST(VariableManager, MergingTwiceOrIntoItselfRepeatsParameters) {
    VariableManager other;
    auto a = var("a");
    other.addParameter(a);
    VariableManager vm;
    vm.merge(other);
    vm.merge(other);
    // A parameter already present is added again, not skipped.
    EXPECT_EQ(vm.variables()[0], (VariableManager::Group{a, a}));

    vm.merge(vm);
    // Merging into itself doubles the group, so 2 entries become 4.
    EXPECT_EQ(vm.variables()[0], (VariableManager::Group{a, a, a, a}));
    EXPECT_EQ(vm.symbolCount(), 1u);
}

TEST(VariableManager, RefusesAnEmptyPointer) {
    VariableManager vm;
    EXPECT_THROW(vm.addParameter(nullptr), std::invalid_argument);
    // The refused call leaves the manager empty.
    EXPECT_EQ(vm.symbolCount(), 0u);
}

}  // namespace
