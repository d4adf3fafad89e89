// The OHIF viewer's configuration, served through /file/parse/web/ohif/app-config.js:
// the server fills in its own address for each placeholder. The viewer reads
// studies, series, instances and frames through the server's DICOMweb
// services, with the session cookie of the signed-in user (same origin).
// Nothing is loaded from elsewhere: no analytics, no remote fonts or
// configurations, no service worker.
window.config = {
  routerBasename: '/pacs/viewer',
  showStudyList: true,
  extensions: [],
  modes: [],
  customizationService: {},
  // The viewer's notice about investigational use would stand in front of
  // every study.
  investigationalUseDialog: { option: 'never' },
  showWarningMessageForCrossOrigin: false,
  showCPUFallbackMessage: true,
  showLoadingIndicator: true,
  strictZSpacingForVolumeViewport: true,
  maxNumberOfWebWorkers: 3,
  studyPrefetcher: {
    enabled: false,
  },
  dataSources: [
    {
      namespace: '@ohif/extension-default.dataSourcesModule.dicomweb',
      sourceName: 'dicomweb',
      configuration: {
        friendlyName: 'VideRivoza PACS',
        name: 'viderivoza',
        qidoRoot: '/*ServerAddress*//rest/json/pacs/rs',
        wadoRoot: '/*ServerAddress*//rest/json/pacs/rs',
        wadoUriRoot: '/*ServerAddress*//pacs/wado',
        qidoSupportsIncludeField: true,
        supportsReject: false,
        supportsStow: false,
        dicomUploadEnabled: false,
        imageRendering: 'wadors',
        thumbnailRendering: 'wadors',
        enableStudyLazyLoad: true,
        supportsFuzzyMatching: false,
        supportsWildcard: true,
        staticWado: false,
        // Bulk data, videos and documents come as the bare object, frames
        // as multipart/related.
        singlepart: 'bulkdata,video,pdf',
        omitQuotationForMultipartRequest: true,
        bulkDataURI: {
          enabled: true,
        },
      },
    },
  ],
  defaultDataSourceName: 'dicomweb',
};
