#pragma once

/// Builds the process-wide fixed vocabulary of the DICOM layer, in this
/// order: the data dictionary, the transfer-syntax registry, the 13 SOP-class
/// lists, the modality list, the codec list (which updates the
/// transfer-syntax capabilities) and the process-wide template datasets
/// (CreateDicomTemplates). Call once at start-up, before any thread
/// exists; a second call does nothing. A failure frees what was built and
/// passes the exception on.
void CreateDicomRegistries();

/// Frees them: the templates, the codec list, then the transfer-syntax registry, the
/// SOP-class lists and the modality list in their creation order, and the
/// dictionary last. Call at shut-down, after every thread has ended.
void DestroyDicomRegistries() noexcept;
