#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/FormatSettings.h"

/// One appointment of the RIS calendars: a start and a length (date-times
/// in days since 1899-12-30) and the link to the record it stands for. The
/// kinds add the texts the calendar shows; the base shows none. Filled by
/// the calendar pages; reads nothing itself.
class TAppointment {
 public:
  TAppointment() = default;
  virtual ~TAppointment() = default;

  double Start = 0.0;
  /// Length in days (30 minutes is 30/1440).
  double Duration = 0.0;
  /// Base of the link; the page of the record.
  std::string URL;
  /// "name=value" texts appended to the link verbatim.
  std::vector<std::string> Params;

  /// A new appointment of the same kind with the same values.
  virtual std::unique_ptr<TAppointment> Clone() const;
  /// Text of a short box; ends with a carriage return.
  virtual std::string GetShortHtml(const std::string& language, const TFormatSettings& format) const;
  virtual std::string GetLongHeader(const std::string& language, const TFormatSettings& format) const;
  virtual std::string GetLongContent(const std::string& language, const TFormatSettings& format) const;
  /// Tooltip; the values in it are escaped, so it fits a quoted attribute.
  virtual std::string GetTitle(const std::string& language, const TFormatSettings& format) const;

  /// `URL`, then "?" or "&amp;" as its query needs, then each of `Params`
  /// followed by "&amp;".
  std::string GetLink() const;

 protected:
  TAppointment(const TAppointment&) = default;
  TAppointment& operator=(const TAppointment&) = default;
};

/// A visit of the visit calendar.
class TVisitAppointment : public TAppointment {
 public:
  TVisitAppointment() = default;

  /// Display form of the patient's name.
  std::string PatientName;
  /// The server's patient ID.
  std::string PatientID;
  /// Display form of Referring Physician's Name (0008,0090).
  std::string ReferringPhysician;
  /// Admitting Diagnoses Description (0008,1080).
  std::string AdmittingDiagnoses;
  std::string VisitComments;

  std::unique_ptr<TAppointment> Clone() const override;
  std::string GetShortHtml(const std::string& language, const TFormatSettings& format) const override;
  std::string GetLongHeader(const std::string& language, const TFormatSettings& format) const override;
  std::string GetLongContent(const std::string& language, const TFormatSettings& format) const override;
  std::string GetTitle(const std::string& language, const TFormatSettings& format) const override;

 protected:
  TVisitAppointment(const TVisitAppointment&) = default;
};

/// A scheduled procedure step of the worklist calendar.
class TMWLAppointment : public TAppointment {
 public:
  TMWLAppointment() = default;

  /// Scheduled Station AE Title (0040,0001).
  std::string AETitle;
  /// Modality (0008,0060).
  std::string Modality;
  std::string PatientID;
  std::string PatientName;
  /// Display form of Scheduled Performing Physician's Name (0040,0006).
  std::string Physician;

  std::unique_ptr<TAppointment> Clone() const override;
  std::string GetShortHtml(const std::string& language, const TFormatSettings& format) const override;
  std::string GetLongHeader(const std::string& language, const TFormatSettings& format) const override;
  std::string GetLongContent(const std::string& language, const TFormatSettings& format) const override;
  std::string GetTitle(const std::string& language, const TFormatSettings& format) const override;

 protected:
  TMWLAppointment(const TMWLAppointment&) = default;
};

/// An owning list of appointments of any kind, with the counts the
/// calendar's layout rests on.
class TAppointmentList {
 public:
  TAppointmentList() = default;
  TAppointmentList(const TAppointmentList&) = delete;
  TAppointmentList& operator=(const TAppointmentList&) = delete;

  /// Takes ownership; returns the appointment added.
  TAppointment& Add(std::unique_ptr<TAppointment> appointment);
  int Count() const { return static_cast<int>(items_.size()); }
  /// Raises std::out_of_range for an index out of range.
  TAppointment& GetItem(int index) const { return *items_.at(static_cast<std::size_t>(index)); }
  /// By start, earliest first; equal starts in no defined order.
  void Sort();
  /// Copies of the appointments starting on the day of `date`, sorted; this
  /// list is not changed.
  std::unique_ptr<TAppointmentList> GetDayAppointments(double date) const;
  /// The most appointments starting on one day from `firstDay` to
  /// `lastDate`; 0 for none. Sorts this list.
  int MaxAppointmentsPerDay(double firstDay, double lastDate);
  /// How many columns beyond the first the appointments whose time of day
  /// lies in [windowStart, windowEnd) need when each takes the first
  /// column free at its start, in list order (the calendar passes a sorted
  /// day list).
  int ExtraColumnCount(double windowStart, double windowEnd) const;

 private:
  std::vector<std::unique_ptr<TAppointment>> items_;
};
