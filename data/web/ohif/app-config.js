// The OHIF viewer's configuration, served through /file/parse/web/ohif/app-config.js:
// the server fills in its own address for each placeholder. The viewer reads
// studies, series and instances through the server's DICOMweb services.
window.config = {
  routerBasename: '/pacs/viewer',
  showStudyList: false,
  extensions: [],
  modes: [],
  dataSources: [
    {
      namespace: '@ohif/extension-default.dataSourcesModule.dicomweb',
      sourceName: 'dicomweb',
      configuration: {
        friendlyName: 'Nubo Server',
        name: 'nubo',
        qidoRoot: '/*ServerAddress*//rest/json/pacs/rs',
        wadoRoot: '/*ServerAddress*//rest/json/pacs/rs',
        wadoUriRoot: '/*ServerAddress*//pacs/wado',
        qidoSupportsIncludeField: false,
        supportsReject: false,
        imageRendering: 'wadors',
        thumbnailRendering: 'wadors',
        enableStudyLazyLoad: true,
        supportsFuzzyMatching: false,
        supportsWildcard: true,
        omitQuotationForMultipartRequest: true,
      },
    },
  ],
  defaultDataSourceName: 'dicomweb',
};
