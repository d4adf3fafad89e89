/*
 * Keeps the server's components in their two orders and runs the ones made of functions. The list
 * owns each component and holds two sets of raw pointers to them: Add extends the start order one
 * by one, while SetStopOrder sets the stop order as a whole and so has to come after the last Add.
 * Both look components up by name through Find, which ties the two orders together.
 */
#include "server/ServerComponent.h"

#include <algorithm>

#include "server/Server.h"

TServerComponent::TServerComponent(std::string name, std::string startFailure, bool dumpOnFailure)
    : name_(std::move(name)), startFailure_(std::move(startFailure)), dumpOnFailure_(dumpOnFailure) {}

TServerComponent::~TServerComponent() = default;

// A Stop that raises skips Start, so nothing is started over what may still be running.
void TServerComponent::Reload() {
  Stop();
  Start();
}

TServerStep::TServerStep(std::string name, std::string startFailure, bool dumpOnFailure,
                         std::function<void()> start, std::function<void()> stop)
    : TServerComponent(std::move(name), std::move(startFailure), dumpOnFailure),
      start_(std::move(start)),
      stop_(std::move(stop)) {}

void TServerStep::Start() {
  if (start_) start_();
}

void TServerStep::Stop() {
  if (stop_) stop_();
}

TServerStep& TServerStep::EndStartWhen(std::function<bool()> ends) {
  ends_ = std::move(ends);
  return *this;
}

// False without a condition; ends_ is tested first because calling an empty function raises.
bool TServerStep::EndsStart() const { return ends_ && ends_(); }

TServerComponentList::TServerComponentList() = default;

TServerComponentList::~TServerComponentList() = default;

TServerComponent& TServerComponentList::Add(std::unique_ptr<TServerComponent> component) {
  if (Find(component->Name()) != nullptr) {
    throw EServerStepException("The server component " + component->Name() + " is listed twice.");
  }
  components_.push_back(std::move(component));
  // This pointer stays valid when components_ grows, since only the owning pointers move.
  startOrder_.push_back(components_.back().get());
  return *components_.back();
}

// Works on a local list and replaces stopOrder_ last, so a raise keeps the former order. With
// components A, B and C, the names C and A pass the first loop; the second finds B left out.
void TServerComponentList::SetStopOrder(const std::vector<std::string>& names) {
  std::vector<TServerComponent*> order;
  for (const std::string& name : names) {
    TServerComponent* component = Find(name);
    if (component == nullptr)
      throw EServerStepException("The stop order names an unknown component " + name + ".");
    if (std::find(order.begin(), order.end(), component) != order.end()) {
      throw EServerStepException("The stop order names the component " + name + " twice.");
    }
    order.push_back(component);
  }
  for (TServerComponent* component : startOrder_) {
    if (std::find(order.begin(), order.end(), component) == order.end()) {
      throw EServerStepException("The stop order leaves out the component " + component->Name() + ".");
    }
  }
  stopOrder_ = std::move(order);
}

std::vector<std::string> TServerComponentList::StartNames() const {
  std::vector<std::string> names;
  for (const TServerComponent* component : startOrder_) names.push_back(component->Name());
  return names;
}

std::vector<std::string> TServerComponentList::StopNames() const {
  std::vector<std::string> names;
  for (const TServerComponent* component : stopOrder_) names.push_back(component->Name());
  return names;
}

TServerComponent* TServerComponentList::Find(std::string_view name) const {
  for (TServerComponent* component : startOrder_) {
    if (component->Name() == name) return component;
  }
  return nullptr;
}
