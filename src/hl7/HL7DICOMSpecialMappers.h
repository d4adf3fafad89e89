#pragma once

#include "hl7/HL7DICOMMapper.h"

/// The special element mappers: a fixed registry name, a fixed target
/// attribute and fixed HL7 sources each. In mode 1 each empties its target
/// first; in mode 2 a present source replaces what the target held.

/// "patid": (0010,0020) Patient ID from PID-3, else PID-2.
class THL7ToDCMPatIDMapper final : public THL7ToDCMElementMapper {
 public:
  THL7ToDCMPatIDMapper();
  bool Map(const THL7Message& message, TDataElement& element, int mode) const override;
};

/// "issuerofpatid": (0010,0021) Issuer of Patient ID: the namespace of
/// the assigning authority of PID-3, else PID-2.
class THL7ToDCMIssuerOfPatIDMapper final : public THL7ToDCMElementMapper {
 public:
  THL7ToDCMIssuerOfPatIDMapper();
  bool Map(const THL7Message& message, TDataElement& element, int mode) const override;
};

/// "issuerofpatidqualifierssequence": (0010,0024) Issuer of Patient ID
/// Qualifiers Sequence from PID-3, else PID-2.
class THL7ToDCMIssuerOfPatIDQualifiersSequenceMapper final : public THL7ToDCMElementMapper {
 public:
  THL7ToDCMIssuerOfPatIDQualifiersSequenceMapper();
  bool Map(const THL7Message& message, TDataElement& element, int mode) const override;
};

/// "otherpatids": (0010,1000) Other Patient IDs: the IDs of PID-3's
/// further repetitions. Used by the default mapping, not registered.
class THL7ToDCMOtherPatIDsMapper final : public THL7ToDCMElementMapper {
 public:
  THL7ToDCMOtherPatIDsMapper();
  bool Map(const THL7Message& message, TDataElement& element, int mode) const override;
};

/// "otherpatidsequence": (0010,1002) Other Patient IDs Sequence: PID-3's
/// further repetitions, then PID-2.
class THL7ToDCMOtherPatIDSequenceMapper final : public THL7ToDCMElementMapper {
 public:
  THL7ToDCMOtherPatIDSequenceMapper();
  bool Map(const THL7Message& message, TDataElement& element, int mode) const override;
};

/// "patsex": (0010,0040) Patient's Sex from PID-8 (M, F or O).
class THL7ToDCMPatSexMapper final : public THL7ToDCMElementMapper {
 public:
  THL7ToDCMPatSexMapper();
  bool Map(const THL7Message& message, TDataElement& element, int mode) const override;
};

/// "patweight": (0010,1030) Patient's Weight from the first OBX for BODY
/// WEIGHT in KG.
class THL7ToDCMPatWeightMapper final : public THL7ToDCMElementMapper {
 public:
  THL7ToDCMPatWeightMapper();
  bool Map(const THL7Message& message, TDataElement& element, int mode) const override;
};

/// "patheight": (0010,1020) Patient's Size from the first OBX for BODY
/// HEIGHT in M.
class THL7ToDCMPatHeightMapper final : public THL7ToDCMElementMapper {
 public:
  THL7ToDCMPatHeightMapper();
  bool Map(const THL7Message& message, TDataElement& element, int mode) const override;
};

/// "pregnancystatus": (0010,21C0) Pregnancy Status 3 for each PV1-15
/// repetition B6.
class THL7ToDCMPregnancyStatusMapper final : public THL7ToDCMElementMapper {
 public:
  THL7ToDCMPregnancyStatusMapper();
  bool Map(const THL7Message& message, TDataElement& element, int mode) const override;
};

/// "patientsbirthname": (0010,1005) Patient's Birth Name: PID-5
/// repetitions of name type B or M.
class THL7ToDCMPatientsBirthNameMapper final : public THL7ToDCMElementMapper {
 public:
  THL7ToDCMPatientsBirthNameMapper();
  bool Map(const THL7Message& message, TDataElement& element, int mode) const override;
};

/// "patientsmothersbirthname": (0010,1060) Patient's Mother's Birth Name
/// from PID-6.
class THL7ToDCMPatientsMothersBirthNameMapper final : public THL7ToDCMElementMapper {
 public:
  THL7ToDCMPatientsMothersBirthNameMapper();
  bool Map(const THL7Message& message, TDataElement& element, int mode) const override;
};

/// "admissionid": (0038,0010) Admission ID from PV1-19, else PID-18.
class THL7ToDCMAdmissionIDMapper final : public THL7ToDCMElementMapper {
 public:
  THL7ToDCMAdmissionIDMapper();
  bool Map(const THL7Message& message, TDataElement& element, int mode) const override;
};

/// "issuerofadmissionid": (0038,0014) Issuer of Admission ID Sequence
/// from the assigning authority of PV1-19, else PID-18.
class THL7ToDCMIssuerOfAdmissionIDMapper final : public THL7ToDCMElementMapper {
 public:
  THL7ToDCMIssuerOfAdmissionIDMapper();
  bool Map(const THL7Message& message, TDataElement& element, int mode) const override;
};

/// "enteredby": (0040,2008) Order Entered By from ORC-10.
class THL7ToDCMEnteredByMapper final : public THL7ToDCMElementMapper {
 public:
  THL7ToDCMEnteredByMapper();
  bool Map(const THL7Message& message, TDataElement& element, int mode) const override;
};

/// "reasonforrequestedprocedurecodesequence": (0040,100A) Reason for
/// Requested Procedure Code Sequence, one item per OBR-31 repetition.
class THL7ToDCMReasonForRequestedProcedureCodeSequenceMapper final : public THL7ToDCMElementMapper {
 public:
  THL7ToDCMReasonForRequestedProcedureCodeSequenceMapper();
  bool Map(const THL7Message& message, TDataElement& element, int mode) const override;
};

/// "scheduledprocedurestepsequence": (0040,0100) items' Scheduled
/// Performing Physician's Name, one item per OBR-34 repetition.
class THL7ToDCMScheduledProcedureStepSequenceMapper final : public THL7ToDCMElementMapper {
 public:
  THL7ToDCMScheduledProcedureStepSequenceMapper();
  bool Map(const THL7Message& message, TDataElement& element, int mode) const override;
};

/// "requestedprocedure": (0032,1064) Requested Procedure Code Sequence,
/// one item per OBR-4 repetition.
class THL7ToDCMRequestedProcedureMapper final : public THL7ToDCMElementMapper {
 public:
  THL7ToDCMRequestedProcedureMapper();
  bool Map(const THL7Message& message, TDataElement& element, int mode) const override;
};

/// "scheduledprocedurestep": (0040,0100) first item: protocol codes and
/// description from OBR-4, station from OBR-24, step ID from OBR-20,
/// start and end from the quantity/timing of OBR, else ORC. A missing
/// first item or attribute is added.
class THL7ToDCMScheduledProcedureStepMapper final : public THL7ToDCMElementMapper {
 public:
  THL7ToDCMScheduledProcedureStepMapper();
  bool Map(const THL7Message& message, TDataElement& element, int mode) const override;
};

/// "requestedprocedurepriority": (0040,1003) Requested Procedure Priority
/// from the priority of the first quantity/timing field.
class THL7ToDCMRequestedProcedurePriorityMapper final : public THL7ToDCMElementMapper {
 public:
  THL7ToDCMRequestedProcedurePriorityMapper();
  bool Map(const THL7Message& message, TDataElement& element, int mode) const override;
};

/// "accessionnumber": (0008,0050) Accession Number from OBR-18, else
/// SCH-2.
class THL7ToDCMAccessionNumberMapper final : public THL7ToDCMElementMapper {
 public:
  THL7ToDCMAccessionNumberMapper();
  bool Map(const THL7Message& message, TDataElement& element, int mode) const override;
};
