/*
 * Builds an optical circuit on m modes out of positioned components, each a (port, component) pair
 * whose modes run from port to port + m - 1. Every insertion goes through add, which checks that
 * the component is not null and fits inside the composite, merges its variables and appends it.
 * Nested composites can be kept whole, merged one level deep, or flattened down to cloned leaves.
 * Merging and flattening check every child before adding any. The unitary is built by applying the
 * components' matrices in list order, and the copy constructor clones every child.
 */
#include "circuits/composite_circuit.h"

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace Circuit {

namespace {

// Ports are summed in 64 bits: nested offsets must not wrap into a fitting position.
struct Placement {
    // Kept as 64 bits so that a port summed through deep nesting cannot wrap round to a small
    // value that passes check_fits.
    std::uint64_t port;
    std::shared_ptr<ACircuit> component;
};

void check_fits(std::uint32_t m, std::uint64_t port, const ACircuit& component) {
    // Example: with m = 4, a 2-mode component on port 3 needs modes 3 and 4, so 3 + 2 > 4 and the
    // call throws std::out_of_range.
    if (port + component.m > m)
        throw std::out_of_range(
            fmt::format("Cannot add a {}-mode component on mode {}", component.m, port));
}

void check_component(const std::shared_ptr<ACircuit>& component) {
    if (!component) throw std::invalid_argument("CompositeCircuit::add: empty component");
}

const std::shared_ptr<CompositeCircuit>& checked_circuit(
    const std::shared_ptr<CompositeCircuit>& circuit) {
    check_component(circuit);
    return circuit;
}

void collect_leaves(std::uint64_t port, const CompositeCircuit& circuit,
                    std::vector<Placement>& leaves) {
    for (auto const& [p, c] : circuit.components()) {
        // Composites are walked with their offset added to port, so only leaves are collected.
        // Each leaf is cloned, so the flattened circuit shares no component with the source.
        if (auto composite = std::dynamic_pointer_cast<CompositeCircuit>(c))
            collect_leaves(port + p, *composite, leaves);
        else
            leaves.push_back({port + p, c->clone()});
    }
}

}  // namespace

CompositeCircuit::CompositeCircuit(std::uint32_t m, const std::string& name)
    : ACircuit(m), name_(name) {}

CompositeCircuit::CompositeCircuit(const CompositeCircuit& other)
    : ACircuit(other.m), name_(other.name_) {
    // Adding through add re-runs the fit check and variable merge, so the copy gets the variables
    // of its cloned children.
    for (auto const& [p, c] : other.components_) add(p, c->clone());
}

CompositeCircuit::CompositeCircuit(const std::shared_ptr<CompositeCircuit>& other, bool flatten)
    : ACircuit(checked_circuit(other)->m) {
    if (flatten) {
        addFlattenComponents(0, other);
        return;
    }
    // Without flatten, the top-level children are cloned one by one, so nested composites stay
    // nested.
    for (auto const& [p, c] : other->components_) add(p, c->clone());
}

CompositeCircuit& CompositeCircuit::add(std::uint32_t port, std::shared_ptr<ACircuit> component) {
    check_component(component);
    check_fits(m, port, *component);
    mergeVariables(component);
    components_.push_back({port, std::move(component)});
    return *this;
}

CompositeCircuit& CompositeCircuit::add(const PositionedComponent& pc) {
    return add(pc.port, pc.component);
}

CompositeCircuit& CompositeCircuit::add(std::uint32_t port,
                                        const std::shared_ptr<CompositeCircuit>& circuit,
                                        bool merge) {
    // Without merge, the composite is stored as one component under the same shared_ptr, so later
    // changes to it show through here.
    if (!merge) return add(port, std::shared_ptr<ACircuit>(circuit));
    check_component(circuit);
    // A copy of the list first: the circuit may be this composite, which grows below.
    const std::vector<PositionedComponent> children(circuit->components_.begin(),
                                                    circuit->components_.end());
    // Every child is checked before any is added, so a child that does not fit throws with this
    // composite unchanged. In merge mode the children themselves are shared, not cloned.
    for (auto const& [p, c] : children) check_fits(m, std::uint64_t{port} + p, *c);
    // The check above proves port + p + c->m <= m, so this 32-bit sum cannot overflow.
    for (auto const& [p, c] : children) add(port + p, c);
    return *this;
}

void CompositeCircuit::addFlattenComponents(std::uint32_t port,
                                            const std::shared_ptr<CompositeCircuit>& circuit) {
    check_component(circuit);
    // Cloned and checked before anything is added, so a failure leaves this composite as it was.
    std::vector<Placement> leaves;
    collect_leaves(port, *circuit, leaves);
    for (auto const& [p, c] : leaves) check_fits(m, p, *c);
    // Each p was checked against m above, so the cast to 32 bits keeps its value.
    for (auto& [p, c] : leaves) add(static_cast<std::uint32_t>(p), std::move(c));
}

std::shared_ptr<ACircuit> CompositeCircuit::clone() const {
    return std::make_shared<CompositeCircuit>(*this);
}

Matrix CompositeCircuit::unitary() const {
    // Starts from the identity. Each component left-multiplies the rows it covers, so two
    // components give U2·U1, each embedded at its own port.
    Matrix r = Matrix::Identity(m, m);
    for (auto const& [port, c] : components_) {
        const Matrix u = c->unitary();
        const Eigen::Index k = c->m;
        // A component whose matrix size differs from its mode count would write past its rows, so
        // it is refused here.
        if (u.rows() != k || u.cols() != k)
            throw std::runtime_error(
                fmt::format("CompositeCircuit::unitary: a {}x{} matrix cannot act on {} modes",
                            u.rows(), u.cols(), k));
        auto rows = r.middleRows(port, k);
        // eval() copies the product out first, because rows is both read and written in the same
        // expression.
        rows = (u * rows).eval();
    }
    return r;
}

std::string CompositeCircuit::describe() const {
    std::ostringstream os;
    os << "[ modes: " << m;
    if (!name_.empty()) os << ", name: " << name_;
    os << "\n";
    // One line per component in list order: its own description followed by its port.
    for (auto const& [port, c] : components_) os << c->describe() << ", h pos: " << port << "\n";
    os << "]";
    return os.str();
}

}  // namespace Circuit
