#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

/// One part of the running server: a listener, a background service or a
/// step of the start that sets up a shared object. The server starts its
/// components in list order and stops them in its stop order, each call
/// guarded on its own, all on the service worker thread.
class TServerComponent {
 public:
  /// `startFailure` begins the Error line of a failed start ("Unable to
  /// activate ... Message: "); `dumpOnFailure` adds the "Program exception!"
  /// dump after it.
  TServerComponent(std::string name, std::string startFailure, bool dumpOnFailure = false);
  virtual ~TServerComponent();
  TServerComponent(const TServerComponent&) = delete;
  TServerComponent& operator=(const TServerComponent&) = delete;

  /// The name in the server's component list; unique within a server.
  const std::string& Name() const { return name_; }
  const std::string& StartFailure() const { return startFailure_; }
  bool DumpsOnFailure() const { return dumpOnFailure_; }

  /// Starts from the current settings. Raises on failure; the server logs
  /// it and starts the next component. What a failed start made stays for
  /// Stop to end.
  virtual void Start() = 0;
  /// Ends what Start made and frees it; safe without a start and twice.
  /// Raises on failure; the server logs it and stops the next component.
  virtual void Stop() {}
  /// Takes up changed settings: stops and starts again. The server's own
  /// reload instead stops every component, reads the configuration file
  /// afresh and starts every component.
  virtual void Reload();
  /// Frees what a failed Stop left running, before the server frees the
  /// objects it uses (database, file stores, notifier). Never raises.
  virtual void Release() {}
  /// Asked right after Start: true ends the start of the server there.
  virtual bool EndsStart() const { return false; }

 private:
  const std::string name_;
  const std::string startFailure_;
  const bool dumpOnFailure_;
};

/// A component made of functions: for the steps whose objects the server
/// itself owns and shows (database, file stores, notifier). An empty
/// function does nothing.
class TServerStep : public TServerComponent {
 public:
  TServerStep(std::string name, std::string startFailure, bool dumpOnFailure, std::function<void()> start,
              std::function<void()> stop = {});

  void Start() override;
  void Stop() override;
  /// Makes EndsStart answer `ends()` after the start.
  TServerStep& EndStartWhen(std::function<bool()> ends);
  bool EndsStart() const override;

 private:
  std::function<void()> start_;
  std::function<void()> stop_;
  std::function<bool()> ends_;
};

/// The server's components: the start order (the order they were added
/// in) and the stop order, which names every component once.
class TServerComponentList {
 public:
  TServerComponentList();
  ~TServerComponentList();
  TServerComponentList(const TServerComponentList&) = delete;
  TServerComponentList& operator=(const TServerComponentList&) = delete;

  /// Appends to the start order; raises EServerStepException for a name
  /// already there. Answers the component.
  TServerComponent& Add(std::unique_ptr<TServerComponent> component);
  /// Sets the stop order. Raises EServerStepException unless it names
  /// every added component exactly once.
  void SetStopOrder(const std::vector<std::string>& names);

  const std::vector<TServerComponent*>& StartOrder() const { return startOrder_; }
  const std::vector<TServerComponent*>& StopOrder() const { return stopOrder_; }
  /// The names in start order and in stop order.
  std::vector<std::string> StartNames() const;
  std::vector<std::string> StopNames() const;
  /// The component of that name, or nullptr.
  TServerComponent* Find(std::string_view name) const;

 private:
  std::vector<std::unique_ptr<TServerComponent>> components_;
  std::vector<TServerComponent*> startOrder_;
  std::vector<TServerComponent*> stopOrder_;
};
